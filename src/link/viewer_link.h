#pragma once
// The viewer's end of the peer link: the offering side of the set-up, and the
// raw messages of the open channel. The reference viewer and the tests use it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/scope.h"
#include "link/event.h"
#include "link/peer_connection.h"
#include "link/route.h"

namespace orvalis {

inline constexpr std::size_t kViewerIncomingCapacity = 1'024;

// When the offer went out and the answer came in, for a caller that times the set-up.
struct DialMarks {
  std::chrono::steady_clock::time_point offerSent, answered;
};

class ViewerLink {
 public:
  // Seals an offer with a fresh challenge under "offer" (after gathering, so it
  // carries every candidate), takes only an answer under "answer" that echoes
  // the challenge, and returns once the channel is open, within `limit`.
  // With `picture` set, the offer also asks for VP8 video (a receive-only
  // video section), and each decoded picture goes to it on a thread of the stack.
  static Result<std::shared_ptr<ViewerLink>> Dial(const ScopePtr& scope, RelayConnection& relay,
                                                  std::span<const std::uint8_t> key, const PeerOptions& options,
                                                  std::chrono::milliseconds limit, DialMarks* marks = nullptr,
                                                  std::function<void(const DecodedPicture&)> picture = {});

  ViewerLink(std::shared_ptr<PeerConnection> peer, ScopePtr done);
  ~ViewerLink();

  Status send(std::span<const std::uint8_t> message);
  // Tag 0 followed by the event's JSON.
  Status Send(const Event& event);
  // The next whole message; "timed out" after `wait`, "closed" once the link is over.
  Result<Bytes> receive(std::chrono::milliseconds wait);
  const ScopePtr& Done() const { return done_; }
  PeerConnection& peer() { return *peer_; }
  void Close();

  ViewerLink(const ViewerLink&) = delete;
  ViewerLink& operator=(const ViewerLink&) = delete;

 private:
  std::shared_ptr<PeerConnection> peer_;
  ScopePtr done_;
  std::shared_ptr<BoundedQueue<Bytes>> incoming_ = std::make_shared<BoundedQueue<Bytes>>(kViewerIncomingCapacity);
};

}  // namespace orvalis
