#include "link/peer_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/queue.h"
#include "core/scope.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

bool inTestNetwork() { return std::getenv("ORVALIS_TEST_NETNS") != nullptr; }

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
  auto scope = Scope::root()->childWithTimeout(std::chrono::seconds(10));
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
  auto scope = Scope::root()->childWithTimeout(std::chrono::seconds(5));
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
  auto scope = Scope::root()->childWithTimeout(5s);
  auto next = viewer.received->pop(*scope);
  ASSERT_EQ(next.end, WaitEnd::item);
  EXPECT_EQ(*next.item, (Bytes{0, '{', '}'}));

  // Closing the channel marks it closing at once; a send then ends the link
  // without waiting for the stack's close notice.
  host.peer->closeChannel();
  EXPECT_FALSE(host.peer->send(Bytes{0, '{', '}'}).has_value());
  EXPECT_TRUE(host.ended->ended());
}

}  // namespace
}  // namespace orvalis
