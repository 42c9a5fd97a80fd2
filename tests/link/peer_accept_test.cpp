// Accept through the real relay (orvalis-relay, started by the test script),
// against the viewer's side joining the same room.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/task.h"
#include "link/peer_connection.h"
#include "link/route.h"
#include "rendezvous/signal.h"
#include "link/viewer_link.h"
#include "support/set_up_bound.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::kGenerousSetUp;

// Records the ready callback's calls.
struct ReadyCalls {
  std::mutex mutex;
  std::vector<bool> calls;
  void operator()(bool ready) {
    std::lock_guard lock(mutex);
    calls.push_back(ready);
  }
  std::vector<bool> get() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class PeerAccept : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("ORVALIS_TEST_RELAY_URL");
    if (!std::getenv("ORVALIS_TEST_NETNS") || !url) GTEST_SKIP() << "needs the test network namespace and relay";
    route.URL = url;
    route.STUN = false;
    route.timing.connectLimit = kGenerousSetUp;
    // A room of its own: the tests run in parallel against one relay.
    ASSERT_TRUE(randomBytes(key).has_value());
  }
  void TearDown() override {
    root->cancel();
    tasks.waitAll();
  }

  // Runs Accept on a task of its own; the result lands in `accepted`.
  void accept() {
    tasks.spawn([this] { accepted = route.Accept(root, key, [this](bool r) { ready(r); }); });
  }

  // Joins the room as the viewer once the host is there.
  std::unique_ptr<RelayConnection> joinAsViewer(const Bytes& roomKey) {
    while (ready.get().empty()) std::this_thread::sleep_for(5ms);
    auto relay = route.socket(root, roomKey, "viewer");
    EXPECT_TRUE(relay.has_value()) << relay.error().text;
    return relay ? std::move(*relay) : nullptr;
  }

  Route route;
  Bytes key = Bytes(32, 3);
  ScopePtr root = Scope::root();
  TaskGroup tasks;
  ReadyCalls ready;
  std::optional<Result<std::shared_ptr<Link>>> accepted;
};

TEST_F(PeerAccept, AViewerInTheRoomGetsAnOpenLinkAndTheRelayIsLeft) {
  accept();
  auto relay = joinAsViewer(key);
  ASSERT_TRUE(relay);
  auto viewer = ViewerLink::Dial(root, *relay, key, {}, kGenerousSetUp);
  ASSERT_TRUE(viewer.has_value()) << viewer.error().text;
  tasks.waitAll();
  ASSERT_TRUE(accepted && accepted->has_value()) << (accepted ? accepted->error().text : "");
  EXPECT_EQ(ready.get(), (std::vector<bool>{true, false}));
  // The host dropped its relay connection, so the relay ends the viewer's too.
  EXPECT_FALSE(relay->read(root->childWithTimeout(5s)).has_value());

  ASSERT_TRUE((*viewer)->Send({.Kind = "hello"}).has_value());
  auto hello = (**accepted)->next();
  ASSERT_TRUE(hello.has_value()) << hello.error().text;
  EXPECT_EQ(hello->Kind, "hello");
  (**accepted)->Close();
}

TEST_F(PeerAccept, AnOfferOfTypeAnswerIsRefused) {
  accept();
  auto relay = joinAsViewer(key);
  ASSERT_TRUE(relay);
  auto peer = PeerConnection::create({});
  ASSERT_TRUE(peer && (*peer)->createChannel());
  auto offer = (*peer)->createOffer(root);
  ASSERT_TRUE(offer.has_value());
  signal wrong{.Challenge = {}, .Description = {.type = SdpType::answer, .sdp = offer->sdp}};
  ASSERT_TRUE(writeSignal(root, *relay, key, "offer", wrong).has_value());
  tasks.waitAll();
  ASSERT_TRUE(accepted && !accepted->has_value());
  EXPECT_EQ(accepted->error().text, "expected offer");
  EXPECT_EQ(ready.get(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(relay->read(root->childWithTimeout(5s)).has_value());
}

TEST_F(PeerAccept, AnOfferSealedWithAnotherKeyIsRefused) {
  accept();
  auto relay = joinAsViewer(key);
  ASSERT_TRUE(relay);
  // Bounds the viewer's set-up could outrun on a busy machine would end it
  // before its offer goes out, and leave the host waiting for one.
  auto viewer = ViewerLink::Dial(root, *relay, Bytes(32, 4), {}, kGenerousSetUp);
  EXPECT_FALSE(viewer.has_value());
  tasks.waitAll();
  ASSERT_TRUE(accepted && !accepted->has_value());
  EXPECT_NE(accepted->error(), kCancelled);
  EXPECT_EQ(ready.get(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(relay->read(root->childWithTimeout(5s)).has_value());
}

TEST_F(PeerAccept, EndingTheScopeWhileWaitingForAnOfferCallsReadyFalse) {
  accept();
  while (ready.get().empty()) std::this_thread::sleep_for(5ms);
  root->cancel();
  tasks.waitAll();
  ASSERT_TRUE(accepted && !accepted->has_value());
  EXPECT_EQ(accepted->error(), kCancelled);
  EXPECT_EQ(ready.get(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace orvalis
