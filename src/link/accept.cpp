// Turning a viewer's sealed offer into an open link: the host's side of the
// peer connection set-up.
#include <memory>

#include "core/guard.h"
#include "core/queue.h"
#include "link/peer_connection.h"
#include "link/route.h"
#include "link/video_offer.h"
#include "rendezvous/signal.h"

namespace orvalis {

Result<std::shared_ptr<Link>> Route::Accept(const ScopePtr& scope, std::span<const std::uint8_t> key,
                                            const std::function<void(bool)>& ready) const {
  auto relay = socket(scope, key, "host");
  if (!relay) return fail(relay.error());
  ready(true);
  ScopeExit leave([&] {
    ready(false);
    (*relay)->closeNow();
  });
  // No limit of its own: a viewer may arrive at any time.
  auto offer = readSignal(scope, **relay, key, "offer");
  if (!offer) return fail(offer.error());
  return connect(scope, **relay, key, *offer);
}

Result<std::shared_ptr<Link>> Route::connect(const ScopePtr& scope, RelayConnection& relay,
                                             std::span<const std::uint8_t> key, const signal& offer) const {
  bool succeeded = false;
  CleanupStack cleanup;

  auto limit = scope->childWithTimeout(timing.connectLimit);
  cleanup.add([limit] { limit->cancel(); });

  auto options = peerOptions(limit, STUN, STUNHost);
  if (!options) return fail(options.error());
  options->gatherSettle = timing.gatherSettle;
  options->stunRetransmission = timing.stunRetransmission;
  auto created = PeerConnection::create(*options);
  if (!created) return fail(created.error());
  std::shared_ptr<PeerConnection> peer = *created;
  cleanup.add([&succeeded, peer] {
    if (!succeeded) peer->close();
  });

  if (auto made = peer->createChannel(); !made) return fail(made.error());

  // The link's scope hangs under the caller's scope, not under the time limit,
  // so that a link handed out late in the set-up outlives the limit.
  auto done = scope->child();
  auto link = std::make_shared<Link>(peer, done, session);
  cleanup.add([&succeeded, link] {
    if (!succeeded) link->stop();
  });

  auto opened = std::make_shared<BoundedQueue<int>>(1);
  std::weak_ptr<Link> weakLink = link;
  peer->setHandlers({
      .opened = [opened] { opened->tryPush(1); },
      .ended = [done] { done->cancel(); },
      .message =
          [weakLink](bool binary, Bytes message) {
            if (auto alive = weakLink.lock()) alive->receive(binary, std::move(message));
          },
  });

  if (offer.Description.type != SdpType::offer) return fail("expected offer");
  // A viewer that can take video offers a receive-only VP8 section; it gets a
  // send-only track in the answer. Without one, or when the track cannot be
  // made, the answer is exactly what it is for every other viewer.
  std::shared_ptr<VideoTrack> video;
  const auto videoPayload = offeredVp8PayloadType(offer.Description.sdp);
  if (videoPayload) {
    const bool retransmit = rtxPayloadTypeFor(offer.Description.sdp, *videoPayload).has_value();
    if (auto track = peer->addVideoSender(*videoPayload, retransmit)) video = *track;
  }
  if (auto applied = peer->setRemoteDescription(limit, offer.Description); !applied) return fail(applied.error());
  signal answer;
  answer.Challenge = offer.Challenge;
  auto description = peer->createAnswer(limit);
  if (!description) return fail(description.error());
  if (video && !answerSendsVp8(description->sdp, *videoPayload)) video.reset();
  link->setVideo(video);

  if (auto applied = peer->setLocalDescription(limit, *description); !applied) return fail(applied.error());
  if (auto gathered = peer->awaitCandidates(limit); !gathered) return fail(gathered.error());

  answer.Description = peer->localDescription();
  if (auto sent = writeSignal(limit, relay, key, "answer", answer); !sent) return fail(sent.error());

  // Wait for the open notice, the time limit or the end of the link at once.
  auto waiting = limit->child();
  auto linkEnded = done->onEnd([waiting] { waiting->cancel(); });
  if (opened->pop(*waiting).end != WaitEnd::item) {
    // The viewer's certificate is not the one its sealed offer names: someone
    // sits between the two ends. A failed set-up like any other.
    if (peer->peerRefused()) return fail("certificate mismatch");
    return fail(limit->ended() ? limit->error() : done->error());
  }
  succeeded = true;
  return link;
}

}  // namespace orvalis
