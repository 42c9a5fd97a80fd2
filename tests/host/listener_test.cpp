// Session listeners, driven through the console with a fake relay.
#include <gtest/gtest.h>

#include "host/console_fixture.h"

namespace orvalis {
namespace {

using namespace orvalis::testing;

using ListenerTest = ConsoleTest;

TEST_F(ListenerTest, OneSessionAtATime) {
  startWith({{"A", deviceKey(1)}, {"B", deviceKey(2)}});
  auto viewers = relay_.arrive({{deviceKey(1), std::nullopt}, {deviceKey(2), std::nullopt}});
  ASSERT_TRUE(eventually([&] { return viewers[0]->closed() || viewers[1]->closed(); }));
  const int winner = viewers[0]->closed() ? 1 : 0;
  const auto& won = viewers[winner];
  const auto& lost = viewers[1 - winner];
  ASSERT_TRUE(waitFor(connected(winner == 0 ? "A" : "B")));
  EXPECT_FALSE(lost->shared());
  EXPECT_EQ(count("CONNECTED"), 1);
  // The turned-away listener is straight back at the relay.
  const SecretBytes lostKey = deviceKey(static_cast<std::uint8_t>(2 - winner));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(lostKey) == 1; }));
  EXPECT_EQ(relay_.accepts(lostKey), 2);

  EXPECT_TRUE(won->shared());
  EXPECT_EQ(won->hostName(), "office-pc");
  EXPECT_FALSE(won->pairing());
  won->finish({});
  ASSERT_TRUE(waitFor(kDisconnected));

  // The same device comes back; this session fails.
  const SecretBytes wonKey = deviceKey(static_cast<std::uint8_t>(winner + 1));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(wonKey) == 1; }));
  auto again = relay_.arrive(wonKey);
  ASSERT_TRUE(waitFor("CONNECTED", 2));
  again->finish(fail("viewer stopped responding"));
  ASSERT_TRUE(waitFor(kSessionFailed));
  EXPECT_EQ(count(kDisconnected), 1);
}

TEST_F(ListenerTest, AnArrivalDecidedAfterStopIsTurnedAway) {
  startWith({{"A", deviceKey(1)}});
  relay_.hold(true);
  auto viewer = relay_.arrive(deviceKey(1));
  ASSERT_TRUE(eventually([&] { return relay_.delivering() == 1; }));
  type("stop\n");
  ASSERT_TRUE(waitFor(kPaused));
  relay_.hold(false);
  ASSERT_TRUE(eventually([&] { return viewer->closed(); }));
  type("devices\n");
  ASSERT_TRUE(waitFor("1 saved devices\n"));
  EXPECT_FALSE(viewer->shared());
  EXPECT_EQ(count("CONNECTED"), 0);
  // Paused: no listener runs, so nobody waits at the relay.
  EXPECT_TRUE(eventually([&] { return relay_.waitingTotal() == 0; }));
}

TEST_F(ListenerTest, StopDuringASessionPrintsItsLineFirstThenTheEnd) {
  startWith({{"A", deviceKey(1)}});
  auto viewer = relay_.arrive(deviceKey(1));
  ASSERT_TRUE(waitFor(connected("A")));
  type("stop\n");
  ASSERT_TRUE(waitFor(kDisconnected));
  EXPECT_LT(at(kPaused), at(kDisconnected));
  EXPECT_TRUE(viewer->ended());

  type("stop\n");
  ASSERT_TRUE(waitFor(kPaused, 2));
  type("resume\n");
  ASSERT_TRUE(waitFor("Sharing resumed.\n"));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(deviceKey(1)) == 1; }));
  type("resume\ndevices\n");
  ASSERT_TRUE(waitFor("1 saved devices\n"));
  EXPECT_EQ(count("Sharing resumed."), 1);
}

TEST_F(ListenerTest, RemoveEndsTheRunningSessionOfAnotherDevice) {
  startWith({{"A", deviceKey(1)}, {"B", deviceKey(2)}});
  auto viewer = relay_.arrive(deviceKey(1));
  ASSERT_TRUE(waitFor(connected("A")));
  type("remove 2\n");
  ASSERT_TRUE(waitFor(kDisconnected));
  EXPECT_LT(at("Device removed. Existing sessions closed.\n"), at(kDisconnected));
  EXPECT_TRUE(viewer->ended());
  ASSERT_TRUE(eventually([&] { return relay_.waiting(deviceKey(1)) == 1 && relay_.waitingTotal() == 1; }));
}

TEST_F(ListenerTest, AnUnreachableRelayIsRetriedSilentlyUntilTheNextReset) {
  relay_.setFailing(true);
  saveDevices({{"A", deviceKey(1)}});
  start();
  ASSERT_TRUE(eventually([&] { return relay_.accepts(deviceKey(1)) >= 3; }));
  type("stop\n");
  ASSERT_TRUE(waitFor(kPaused));
  std::this_thread::sleep_for(services_.timing.retry * 3);
  const int accepts = relay_.accepts(deviceKey(1));
  std::this_thread::sleep_for(services_.timing.retry * 3);
  EXPECT_EQ(relay_.accepts(deviceKey(1)), accepts);
  EXPECT_EQ(text(), std::string(kBanner) + std::string(kCommandLine) + std::string(kPaused));
}

TEST_F(ListenerTest, EachRetryPauseIsDrawnFromTheRandomSource) {
  // Spread over the whole pause, a draw of 0 means no pause at all: the
  // attempts follow one another, where a fixed pause would allow one a minute.
  auto draws = std::make_shared<std::atomic<int>>(0);  // listener tasks may outlive the test body
  services_.timing.retry = std::chrono::minutes(1);
  services_.timing.retrySpread = 1.0;
  services_.timing.random = [draws] {
    ++*draws;
    return 0.0;
  };
  relay_.setFailing(true);
  saveDevices({{"A", deviceKey(1)}});
  start();
  ASSERT_TRUE(eventually([&] { return relay_.accepts(deviceKey(1)) >= 5; }));
  EXPECT_GE(draws->load(), 4);
}

// The ways of ending the run besides quit: the end of input, and a stop
// request (the program's hang-up, Ctrl-C and SIGTERM).
class EndDuringSessionTest : public ListenerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EndDuringSessionTest, WaitsForTheSessionAndClosesTheDesktopLast) {
  const bool bySignal = GetParam();
  startWith({{"A", deviceKey(1)}});
  auto viewer = relay_.arrive(deviceKey(1));
  ASSERT_TRUE(waitFor(connected("A")));
  // Shared: a run that fails to end here still closes the desktop later.
  auto sessionOverAtClose = std::make_shared<std::atomic<bool>>(false);
  atDesktopClose([sessionOverAtClose, viewer] { *sessionOverAtClose = viewer->returned(); });
  if (bySignal) {
    requestStop();
  } else {
    endInput();
  }
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  join();
  EXPECT_TRUE(*sessionOverAtClose);
  EXPECT_EQ(desktop_->closes, 1);
  EXPECT_TRUE(waitFor(kDisconnected));
}

INSTANTIATE_TEST_SUITE_P(Ends, EndDuringSessionTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "StopRequest" : "EndOfInput"; });

}  // namespace
}  // namespace orvalis
