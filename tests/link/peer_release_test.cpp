// Connections give back everything they take: after repeated set-ups in one
// process, opened and closed or failed on the way, the process holds the
// descriptors and threads it held before, and every webrtcbin made on the way
// has been finalized. Needs the test network namespace (libnice gathers no
// candidates on loopback alone).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/task.h"
#include "link/peer_connection.h"
#include "link/peer_warmup.h"
#include "link/route.h"
#include "link/viewer_link.h"
#include "rendezvous/signal.h"
#include "support/process_resources.h"
#include "support/relay_room.h"
#include "support/set_up_bound.h"
#include "support/webrtcbin_watch.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using testing::processResources;
using testing::ProcessResources;
using testing::kGenerousSetUp;
using testing::RoomEnd;
using testing::WebrtcbinWatch;

constexpr int kCycles = 8;
constexpr int kFailedSetUps = 5;
// Room for what ends in its own time (a task thread still returning).
constexpr std::size_t kFdSlack = 2;
constexpr std::size_t kThreadSlack = 2;
constexpr auto kSettleBound = 60s;

Bytes key() { return Bytes(32, 1); }

// One host `connect` and its viewer over a memory relay room.
struct ReleaseMeeting {
  Route route;
  ScopePtr root = Scope::root();
  std::shared_ptr<RoomEnd> hostEnd, viewerEnd;
  TaskGroup tasks;

  ReleaseMeeting() {
    route.STUN = false;
    route.timing.connectLimit = kGenerousSetUp;
    std::tie(hostEnd, viewerEnd) = RoomEnd::pair();
  }
  ~ReleaseMeeting() {
    root->cancel();
    tasks.waitAll();
  }

  void dial(std::optional<Result<std::shared_ptr<ViewerLink>>>& viewer) {
    tasks.spawn([this, &viewer] { viewer = ViewerLink::Dial(root, *viewerEnd, key(), {}, kGenerousSetUp); });
  }

  Result<std::shared_ptr<Link>> answer() {
    auto offer = readSignal(root, *hostEnd, key(), "offer");
    if (!offer) return fail(offer.error());
    return route.connect(root, *hostEnd, key(), *offer);
  }

  // A hand-made offer (no candidates) from a peer that never applies the answer.
  void sendOffer(SdpType type) {
    auto peer = PeerConnection::create({});
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE((*peer)->createChannel().has_value());
    auto offer = (*peer)->createOffer(root);
    ASSERT_TRUE(offer.has_value());
    signal sealed{.Challenge = {}, .Description = {.type = type, .sdp = offer->sdp}};
    ASSERT_TRUE(writeSignal(root, *viewerEnd, key(), "offer", sealed).has_value());
  }
};

// Opens a link, carries one message, and closes it from the host's side.
void openAndClose() {
  std::optional<Result<std::shared_ptr<ViewerLink>>> viewer;
  ReleaseMeeting meeting;
  meeting.dial(viewer);
  auto link = meeting.answer();
  meeting.tasks.waitAll();
  ASSERT_TRUE(link.has_value()) << link.error().text;
  ASSERT_TRUE(viewer && viewer->has_value()) << (viewer ? viewer->error().text : "no viewer");
  auto& viewerLink = **viewer;
  ASSERT_TRUE(viewerLink->Send({.Kind = "hello", .Name = "Cycle"}).has_value());
  auto hello = (*link)->next();
  ASSERT_TRUE(hello.has_value()) << hello.error().text;
  (*link)->Close();
  viewerLink->Done()->wait();
  viewerLink->Close();
}

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kSettleBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class PeerRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVALIS_TEST_NETNS")) GTEST_SKIP() << "needs the test network namespace";
    // GLib keeps idle threads of its shared pool (GStreamer's streaming
    // threads) for a while, to reuse; here they end at once, so that the
    // counts compare.
    g_thread_pool_set_max_unused_threads(0);
    // The first connection of a process sets up what all later ones share
    // (the plugin registry, the system clock's thread, the DTLS certificate);
    // the baseline is taken once it is gone again.
    ASSERT_NO_FATAL_FAILURE(openAndClose());
    EXPECT_TRUE(eventually([&] { return watch.alive() == 0; })) << "the first connection's webrtcbins stay alive";
    baseline = settledResources();
  }

  // The streaming threads of a connection end a moment after it is gone: the
  // lowest counts seen until they have stopped falling for a while.
  static ProcessResources settledResources() {
    auto lowest = processResources();
    auto lastDrop = std::chrono::steady_clock::now();
    eventually([&] {
      const auto now = processResources();
      if (now.fds < lowest.fds || now.threads < lowest.threads) {
        lowest.fds = std::min(lowest.fds, now.fds);
        lowest.threads = std::min(lowest.threads, now.threads);
        lastDrop = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - lastDrop > 1s;
    });
    return lowest;
  }

  // Waits (within a generous bound) until everything is given back, then
  // reports what is not.
  void expectAllGivenBack(std::size_t madeAtLeast) {
    eventually([&] {
      const auto now = processResources();
      return watch.alive() == 0 && now.fds <= baseline.fds + kFdSlack && now.threads <= baseline.threads + kThreadSlack;
    });
    const auto now = processResources();
    EXPECT_GE(watch.made(), madeAtLeast);
    EXPECT_EQ(watch.alive(), 0u) << "webrtcbin elements still alive";
    EXPECT_LE(now.fds, baseline.fds + kFdSlack) << "open descriptors, baseline " << baseline.fds;
    EXPECT_LE(now.threads, baseline.threads + kThreadSlack) << "threads, baseline " << baseline.threads;
  }

  WebrtcbinWatch watch;
  ProcessResources baseline;
};

TEST_F(PeerRelease, OpenedAndClosedLinksGiveBackEverything) {
  for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(openAndClose()) << "cycle " << i;
  // Host and viewer: two webrtcbins a cycle, besides the first one's.
  expectAllGivenBack(2 * (kCycles + 1));
}

// Set-ups that fail at different points, on either side.
struct FailedSetUp {
  const char* name;
  void (*run)();
};

void PrintTo(const FailedSetUp& setUp, std::ostream* out) { *out << setUp.name; }

class PeerReleaseAfterFailure : public PeerRelease, public ::testing::WithParamInterface<FailedSetUp> {};

TEST_P(PeerReleaseAfterFailure, FailedSetUpsGiveBackEverything) {
  const auto before = watch.made();
  for (int i = 0; i < kFailedSetUps; ++i) ASSERT_NO_FATAL_FAILURE(GetParam().run()) << "set-up " << i;
  expectAllGivenBack(before + kFailedSetUps);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PeerReleaseAfterFailure,
    ::testing::Values(
        FailedSetUp{"OfferOfAnotherType",
                    [] {
                      ReleaseMeeting meeting;
                      ASSERT_NO_FATAL_FAILURE(meeting.sendOffer(SdpType::answer));
                      auto link = meeting.answer();
                      ASSERT_FALSE(link.has_value());
                      EXPECT_EQ(link.error().text, "expected offer");
                    }},
        FailedSetUp{"AnswerNeverApplied",
                    [] {
                      ReleaseMeeting meeting;
                      meeting.route.timing.connectLimit = 1s;
                      ASSERT_NO_FATAL_FAILURE(meeting.sendOffer(SdpType::offer));
                      auto link = meeting.answer();
                      ASSERT_FALSE(link.has_value());
                      EXPECT_EQ(link.error(), kDeadlineExceeded);
                    }},
        FailedSetUp{"RelayGoneBeforeTheAnswer",
                    [] {
                      std::optional<Result<std::shared_ptr<ViewerLink>>> viewer;
                      ReleaseMeeting meeting;
                      meeting.dial(viewer);
                      ASSERT_TRUE(readSignal(meeting.root, *meeting.hostEnd, key(), "offer").has_value());
                      meeting.hostEnd->closeNow();
                      meeting.tasks.waitAll();
                      ASSERT_TRUE(viewer.has_value());
                      EXPECT_FALSE(viewer->has_value());
                    }},
        FailedSetUp{"WarmUp", [] { warmUpPeerLink(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalis
