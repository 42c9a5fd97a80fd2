#include "link/peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/queue.h"
#include "core/scope.h"
#include "support/fingerprint_tamper.h"
#include "support/set_up_bound.h"
#include "support/test_network.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

using testing::inTestNetwork;
using testing::kGenerousSetUp;

struct End {
  std::shared_ptr<PeerConnection> peer;
  std::shared_ptr<BoundedQueue<int>> opened = std::make_shared<BoundedQueue<int>>(1);
  std::shared_ptr<BoundedQueue<Bytes>> received = std::make_shared<BoundedQueue<Bytes>>(4096);
  ScopePtr ended = Scope::root();

  explicit End(const PeerOptions& options = {}) {
    auto created = PeerConnection::create(options);
    EXPECT_TRUE(created.has_value());
    peer = *created;
    EXPECT_TRUE(peer->createChannel().has_value());
    peer->setHandlers({.opened = [q = opened] { q->tryPush(1); },
                       .ended = [s = ended] { s->cancel(); },
                       .message = [q = received](bool, Bytes m) { q->tryPush(std::move(m)); }});
  }
};

SessionDescription gatheredLocal(const ScopePtr& scope, PeerConnection& peer, const SessionDescription& created) {
  auto notice = peer.gatheringNotice();
  EXPECT_TRUE(peer.setLocalDescription(scope, created).has_value());
  EXPECT_EQ(notice->pop(*scope).end, WaitEnd::item);
  return peer.localDescription();
}

void pairUp(End& offerer, End& answerer) {
  auto scope = Scope::root()->childWithTimeout(kGenerousSetUp);
  auto offer = offerer.peer->createOffer(scope);
  ASSERT_TRUE(offer.has_value()) << offer.error().text;
  auto sentOffer = gatheredLocal(scope, *offerer.peer, *offer);
  ASSERT_TRUE(answerer.peer->setRemoteDescription(scope, sentOffer).has_value());
  auto answer = answerer.peer->createAnswer(scope);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  auto sentAnswer = gatheredLocal(scope, *answerer.peer, *answer);
  ASSERT_TRUE(offerer.peer->setRemoteDescription(scope, sentAnswer).has_value());
  ASSERT_EQ(offerer.opened->pop(*scope).end, WaitEnd::item);
  ASSERT_EQ(answerer.opened->pop(*scope).end, WaitEnd::item);
}

TEST(PeerConnection, OpensTheNegotiatedChannelAndCarriesMessagesBothWays) {
  if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
  End viewer, host;
  pairUp(viewer, host);
  Bytes big(14'337, 7);
  ASSERT_TRUE(host.peer->send(big).has_value());
  ASSERT_TRUE(viewer.peer->send(Bytes{0, '{', '}'}).has_value());
  auto scope = Scope::root()->childWithTimeout(kGenerousSetUp);
  auto atViewer = viewer.received->pop(*scope);
  ASSERT_EQ(atViewer.end, WaitEnd::item);
  EXPECT_EQ(*atViewer.item, big);
  auto atHost = host.received->pop(*scope);
  ASSERT_EQ(atHost.end, WaitEnd::item);
  EXPECT_EQ(*atHost.item, (Bytes{0, '{', '}'}));
  host.peer->close();
  EXPECT_FALSE(host.peer->send(big).has_value());
  viewer.ended->wait();
}

TEST(PeerConnection, ARefusedMessageLeavesTheChannelOpenAndAClosingChannelEndsIt) {
  if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
  End viewer, host;
  pairUp(viewer, host);
  // Far over the SCTP transport's message size limit: refused, nothing sent.
  auto refused = host.peer->send(Bytes(1 << 20, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(host.ended->ended());
  ASSERT_TRUE(host.peer->send(Bytes{0, '{', '}'}).has_value());
  auto scope = Scope::root()->childWithTimeout(kGenerousSetUp);
  auto next = viewer.received->pop(*scope);
  ASSERT_EQ(next.end, WaitEnd::item);
  EXPECT_EQ(*next.item, (Bytes{0, '{', '}'}));

  // Closing the channel marks it closing at once; a send then ends the link
  // without waiting for the stack's close notice.
  host.peer->closeChannel();
  EXPECT_FALSE(host.peer->send(Bytes{0, '{', '}'}).has_value());
  EXPECT_TRUE(host.ended->ended());
}

// Which description a man in the middle changed, and so which end he misled.
struct Tampering {
  const char* name;
  // Test names show the case, not its bytes (which hold addresses).
  friend void PrintTo(const Tampering& c, std::ostream* os) { *os << c.name; }
  bool offer;  // else the answer
};

class PeerCertificate : public ::testing::TestWithParam<Tampering> {
 protected:
  void SetUp() override {
    if (!inTestNetwork()) GTEST_SKIP() << "needs the test network namespace";
  }
};

// Waits until the end's `ended` handler has run, within the generous set-up bound.
bool waitEnded(const End& end) {
  auto bounded = Scope::root()->childWithTimeout(kGenerousSetUp);
  auto ended = end.ended->onEnd([bounded] { bounded->cancel(); });
  bounded->wait();
  return end.ended->ended();
}

TEST_P(PeerCertificate, TheMisledEndRefusesThePeerBeforeAnyMessage) {
  End viewer, host;
  End& misled = GetParam().offer ? host : viewer;
  End& other = GetParam().offer ? viewer : host;
  auto scope = Scope::root()->childWithTimeout(kGenerousSetUp);

  auto offer = viewer.peer->createOffer(scope);
  ASSERT_TRUE(offer.has_value()) << offer.error().text;
  auto sentOffer = gatheredLocal(scope, *viewer.peer, *offer);
  if (GetParam().offer) sentOffer.sdp = testing::withFingerprintChanged(sentOffer.sdp);
  ASSERT_TRUE(host.peer->setRemoteDescription(scope, sentOffer).has_value());
  auto answer = host.peer->createAnswer(scope);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  auto sentAnswer = gatheredLocal(scope, *host.peer, *answer);
  if (!GetParam().offer) sentAnswer.sdp = testing::withFingerprintChanged(sentAnswer.sdp);
  ASSERT_TRUE(viewer.peer->setRemoteDescription(scope, sentAnswer).has_value());

  // The other end was not misled: its channel opens, and it sends at once.
  ASSERT_EQ(other.opened->pop(*scope).end, WaitEnd::item);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.peer->send(Bytes{0, '{', '}'}).has_value());

  ASSERT_TRUE(waitEnded(misled)) << "opened: " << misled.opened->size() << ", received: " << misled.received->size();
  EXPECT_TRUE(misled.peer->peerRefused());
  EXPECT_FALSE(other.peer->peerRefused());
  EXPECT_EQ(misled.opened->size(), 0u);
  EXPECT_FALSE(misled.peer->send(Bytes{0, '{', '}'}).has_value());
  // What the other end sent is never handed up, and nothing came from the misled end.
  EXPECT_EQ(misled.received->pop(*Scope::root(), BoundedQueue<Bytes>::Clock::now() + 1s).end, WaitEnd::timedOut);
  EXPECT_EQ(other.received->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tampered, PeerCertificate,
                         ::testing::Values(Tampering{"Offer", true}, Tampering{"Answer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalis
