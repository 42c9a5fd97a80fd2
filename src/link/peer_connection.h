#pragma once
// One WebRTC peer connection with the one negotiated data channel of the
// protocol. Both ends use it: the host answers, the viewer offers. The stack
// underneath stays inside peer_connection.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/scope.h"
#include "link/channel.h"
#include "link/video_track.h"
#include "rendezvous/signal.h"

namespace orvalis {

inline constexpr std::string_view kChannelLabel = "orvalis-pc-v1";
inline constexpr int kStunPort = 3478;

// Once the first local candidates are there, how long gathering may go on
// before the description is sent with what it has. A STUN server that never
// answers would otherwise hold the description for the stack's whole STUN
// give-up time (about 2 s); one that answers completes gathering within its
// round trip, which this leaves room for.
inline constexpr std::chrono::milliseconds kGatherSettle{200};

struct PeerOptions {
  // "stun://ADDRESS:3478", or empty for no STUN server.
  std::string stunServer;
  std::chrono::milliseconds gatherSettle = kGatherSettle;
  // The first retransmission time of the STUN requests made while gathering;
  // zero keeps the stack's own (at most 9,999 ms). Tests lengthen it so that
  // an unanswered server holds gathering far longer than any of their bounds.
  std::chrono::milliseconds stunRetransmission{0};
};

// The STUN server of a route: its host name resolved here (IPv4 preferred),
// because the stack silently ignores a name. Empty when the route has STUN off
// or the name does not resolve; the scope's error once the scope ends, as the
// lookup is then abandoned.
Result<PeerOptions> peerOptions(const ScopePtr& scope, bool stun, const std::string& stunHost);

// One decoded picture of a received video track: red, green, blue and alpha
// per pixel, rows top to bottom with stride 4·width; valid during the call.
struct DecodedPicture {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// A video receiver's requests: lost packets again (NACK) and key frames (PLI
// or FIR), each count over the whole stream.
struct VideoRequests {
  std::uint64_t nacks = 0;
  std::uint64_t keyFrames = 0;
};

class PeerConnection final : public Channel {
 public:
  // Called on the stack's threads. They must never block.
  struct Handlers {
    std::function<void()> opened;
    // The channel closed or failed, or the connection failed or closed.
    std::function<void()> ended;
    std::function<void(bool binary, Bytes message)> message;
    // A picture of the received video track (only with addVideoReceiver).
    std::function<void(const DecodedPicture&)> picture{};
  };

  static Result<std::shared_ptr<PeerConnection>> create(const PeerOptions& options);
  ~PeerConnection() override;

  // The negotiated channel (label "orvalis-pc-v1", id 0).
  Status createChannel();
  void setHandlers(Handlers handlers);

  // The answering side, before the offer is applied: a send-only VP8 track
  // under the payload type the offer gave VP8. The answer then carries it if
  // the offer's video section takes it; with `retransmit` (the offer has RTX
  // for it) lost packets are sent again. Not every stack has one.
  Result<std::shared_ptr<VideoTrack>> addVideoSender(int payloadType, bool retransmit);
  // The offering side, before the offer is made: a receive-only VP8 video
  // section, whose decoded pictures go to the `picture` handler.
  Status addVideoReceiver();
  // Bytes of video received so far (RTP packets as they arrive).
  std::uint64_t videoBytesReceived() const;
  // What the video receiver has asked the sender for so far, once the stack
  // has counted it; nothing before the stream's first packet or where the
  // stack has no video.
  std::optional<VideoRequests> videoRequestsSent() const;

  // The promise calls wait on the calling thread; ending the scope abandons the wait.
  Status setRemoteDescription(const ScopePtr& scope, const SessionDescription& description);
  Result<SessionDescription> createOffer(const ScopePtr& scope);
  Result<SessionDescription> createAnswer(const ScopePtr& scope);
  Status setLocalDescription(const ScopePtr& scope, const SessionDescription& description);
  // Holds one token once candidate gathering has completed. Take it before
  // applying the local description so that the notice cannot be missed.
  std::shared_ptr<BoundedQueue<int>> gatheringNotice() const;
  // Waits, after the local description has been applied, until gathering has
  // completed or the options' settle time has passed since the first local
  // candidate; the local description then carries what has been gathered.
  // Fails with the scope's error when the scope ends first.
  Status awaitCandidates(const ScopePtr& scope);
  // The local description with every candidate gathered so far in its SDP.
  SessionDescription localDescription() const;
  std::string stunServer() const;

  // Queues one binary message; fails at once when the channel is not open or
  // is closing. Only a closing or closed channel ends the link (through the
  // `ended` handler); a message the channel refuses otherwise leaves it open.
  Status send(std::span<const std::uint8_t> message) override;
  // Set once the certificate the peer presented in the DTLS handshake proved
  // not to be the one that the fingerprints of its description (the remote
  // description) name. The channel then never counts as open: no `opened`, no
  // message handed up, none sent, and `ended` is called instead.
  bool peerRefused() const;
  // Closes the data channel alone; the other side sees it close.
  void closeChannel();
  // Tears the connection down. Idempotent, bounded, and safe from any thread,
  // the stack's own included (the work then moves to a thread of its own).
  void close() override;
  // Tears the connection down without telling the other side.
  void abandon();

  struct Impl;
  explicit PeerConnection(std::shared_ptr<Impl> impl);

 private:
  void shutDown(bool notifyPeer);

  std::shared_ptr<Impl> impl_;
};

}  // namespace orvalis
