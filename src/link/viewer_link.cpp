#include "link/viewer_link.h"

#include "core/guard.h"
#include "core/random.h"
#include "rendezvous/signal.h"

namespace orvalis {

ViewerLink::ViewerLink(std::shared_ptr<PeerConnection> peer, ScopePtr done)
    : peer_(std::move(peer)), done_(std::move(done)) {}

ViewerLink::~ViewerLink() { Close(); }

Result<std::shared_ptr<ViewerLink>> ViewerLink::Dial(const ScopePtr& scope, RelayConnection& relay,
                                                     std::span<const std::uint8_t> key, const PeerOptions& options,
                                                     std::chrono::milliseconds limit, DialMarks* marks,
                                                     std::function<void(const DecodedPicture&)> picture) {
  bool succeeded = false;
  CleanupStack cleanup;
  auto bounded = scope->childWithTimeout(limit);
  cleanup.add([bounded] { bounded->cancel(); });

  auto created = PeerConnection::create(options);
  if (!created) return fail(created.error());
  auto peer = *created;
  cleanup.add([&succeeded, peer] {
    if (!succeeded) peer->close();
  });
  if (auto made = peer->createChannel(); !made) return fail(made.error());
  if (picture) {
    if (auto added = peer->addVideoReceiver(); !added) return fail(added.error());
  }

  auto link = std::make_shared<ViewerLink>(peer, scope->child());
  cleanup.add([&succeeded, done = link->done_] {
    if (!succeeded) done->cancel();
  });
  auto opened = std::make_shared<BoundedQueue<int>>(1);
  peer->setHandlers({
      .opened = [opened] { opened->tryPush(1); },
      .ended = [done = link->done_] { done->cancel(); },
      .message =
          [done = link->done_, incoming = link->incoming_](bool binary, Bytes message) {
            if (!binary || message.empty() || message.size() > kMaxReceivedMessage) {
              done->cancel();
            } else if (!done->ended() && !incoming->tryPush(std::move(message))) {
              done->cancel();
            }
          },
      .picture = std::move(picture),
  });

  auto offer = peer->createOffer(bounded);
  if (!offer) return fail(offer.error());
  if (auto applied = peer->setLocalDescription(bounded, *offer); !applied) return fail(applied.error());
  if (auto gathered = peer->awaitCandidates(bounded); !gathered) return fail(gathered.error());

  signal mine;
  if (auto drawn = randomBytes(mine.Challenge); !drawn) return fail(drawn.error());
  mine.Description = peer->localDescription();
  if (auto sent = writeSignal(bounded, relay, key, "offer", mine); !sent) return fail(sent.error());
  if (marks) marks->offerSent = std::chrono::steady_clock::now();

  auto answer = readSignal(bounded, relay, key, "answer");
  if (!answer) return fail(answer.error());
  if (marks) marks->answered = std::chrono::steady_clock::now();
  if (answer->Description.type != SdpType::answer) return fail("expected answer");
  if (answer->Challenge != mine.Challenge) return fail("challenge mismatch");
  if (auto applied = peer->setRemoteDescription(bounded, answer->Description); !applied) {
    return fail(applied.error());
  }

  auto waiting = bounded->child();
  auto linkEnded = link->done_->onEnd([waiting] { waiting->cancel(); });
  if (opened->pop(*waiting).end != WaitEnd::item) {
    // The host's certificate is not the one its sealed answer names.
    if (peer->peerRefused()) return fail("certificate mismatch");
    return fail(bounded->ended() ? bounded->error() : link->done_->error());
  }
  succeeded = true;
  return link;
}

Status ViewerLink::send(std::span<const std::uint8_t> message) {
  if (done_->ended()) return fail(done_->error());
  return peer_->send(message);
}

Status ViewerLink::Send(const Event& event) {
  auto message = encodeMessage(event);
  if (!message) return fail(message.error());
  return send(*message);
}

Result<Bytes> ViewerLink::receive(std::chrono::milliseconds wait) {
  auto popped = incoming_->pop(*done_, BoundedQueue<Bytes>::Clock::now() + wait);
  switch (popped.end) {
    case WaitEnd::item: return std::move(*popped.item);
    case WaitEnd::scopeEnded: return fail("closed");
    case WaitEnd::timedOut: break;
  }
  return fail("timed out");
}

void ViewerLink::Close() {
  done_->cancel();
  peer_->close();
}

}  // namespace orvalis
