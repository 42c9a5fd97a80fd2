#pragma once
// The host's end of one open data channel to one viewer.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/queue.h"
#include "core/scope.h"
#include "link/channel.h"
#include "link/event.h"
#include "link/session_clock.h"
#include "link/video_track.h"

namespace orvalis {

// Time limits of a session; tests shorten them.
struct SessionTiming {
  std::chrono::milliseconds nextWait{15'000};
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds ackDeadline{12'000};
  // Video: how often the viewer's receiver reports are read into the rate
  // controller, and how long a still screen goes without a picture.
  std::chrono::milliseconds videoFeedback{1'000};
  std::chrono::milliseconds videoRefresh{1'000};
  // What the waits above are measured on: the steady clock when unset. Not
  // owned; it must outlive the link.
  SessionClock* clock = nullptr;
};

inline constexpr std::size_t kIncomingCapacity = 256;
inline constexpr std::size_t kMaxReceivedMessage = 16'384;

class Link {
 public:
  // `done` is the link's own scope (a child of the caller's scope).
  Link(std::shared_ptr<Channel> channel, ScopePtr done, SessionTiming timing = {});
  ~Link();

  // The channel's message handler: never waits. A text message, an empty one or
  // one over 16,384 bytes ends the link, as does a full incoming queue.
  void receive(bool binary, Bytes message);

  Status send(std::span<const std::uint8_t> message);
  Status Send(const Event& event);
  Result<Event> next();
  // Waits until `deadline` on the session's clock for the next raw message,
  // without decoding it.
  BoundedQueue<Bytes>::Popped nextMessage(SessionClock::time_point deadline);
  SessionClock::time_point now() const { return clock_.now(); }
  const SessionTiming& timing() const { return timing_; }
  const ScopePtr& Done() const { return done_; }
  // The send-only video track negotiated with the viewer's offer, if any. Set
  // before the link is handed out.
  void setVideo(std::shared_ptr<VideoTrack> video) { video_ = std::move(video); }
  const std::shared_ptr<VideoTrack>& video() const { return video_; }
  void stop() { done_->cancel(); }
  void Close();

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<VideoTrack> video_;
  BoundedQueue<Bytes> incoming_{kIncomingCapacity};
  ScopePtr done_;
  SessionTiming timing_;
  SessionClock& clock_;
  std::atomic<bool> closed_{false};
};

}  // namespace orvalis
