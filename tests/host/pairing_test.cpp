// Pairing invitations, driven through the console with a fake relay.
#include <gtest/gtest.h>

#include "host/console_fixture.h"

namespace orvalis {
namespace {

using namespace orvalis::testing;

const SecretBytes kFirstPhraseKey = fakePhraseKey("word word word 1");
const SecretBytes kSecondPhraseKey = fakePhraseKey("word word word 2");

std::string invitation(int n) {
  return "Only share with your own device. This grants remote control and future access.\n"
         "Pairing phrase (single use, 10 minutes): word word word " +
         std::to_string(n) + "\nWaiting for a secure connection\u2026\n";
}

class PairingTest : public ConsoleTest {
 protected:
  // Starts with `devices` and runs pair; the invitation's listener is waiting.
  void startPaired(const std::vector<Device>& devices = {}) {
    startWith(devices);
    type("pair\n");
    ASSERT_TRUE(waitFor(kReady));
    ASSERT_TRUE(eventually([&] { return relay_.waiting(kFirstPhraseKey) == 1; }));
    awaitExpiries(1);
  }
  // The console has set the expiry of the `n`th invitation: moving time on
  // from here counts towards its life.
  void awaitExpiries(int n) {
    ASSERT_TRUE(eventually([&] { return alarms_.set() == n; }));
  }
  // Moves time past the life of every invitation made so far; each expiry
  // has run when this returns.
  void outliveInvitations() { alarms_.advance(services_.timing.invitationLife); }
  // Every line written so far has reached the test: the answer to a command
  // typed now comes after them.
  void settle() {
    type("devices\n");
    ASSERT_TRUE(waitFor(" saved devices\n", ++settled_));
  }

 private:
  int settled_ = 0;
};

TEST_F(PairingTest, AViewerWithThePhraseIsSavedAndGetsItsOwnListener) {
  startPaired({{"Old", deviceKey(1)}});
  EXPECT_EQ(text(), std::string(kBanner) + std::string(kCommandLine) + invitation(1) + std::string(kReady));
  const Device anna{"Anna's iPad", deviceKey(9)};
  auto viewer = relay_.arrive(kFirstPhraseKey, anna);
  ASSERT_TRUE(waitFor("Saved device: Anna's iPad\n"));
  EXPECT_LT(at(connected("New device")), at("Saved device:"));
  EXPECT_TRUE(viewer->pairing());
  EXPECT_EQ(savedDevices(), (std::vector<Device>{{"Old", deviceKey(1)}, anna}));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(anna.Key) == 1; }));

  viewer->finish({});
  ASSERT_TRUE(waitFor(kDisconnected));
  // Single use: the invitation's listener is gone, the device's stays.
  ASSERT_TRUE(eventually([&] { return relay_.waiting(kFirstPhraseKey) == 0; }));
  EXPECT_EQ(relay_.accepts(kFirstPhraseKey), 1);
  EXPECT_EQ(relay_.waiting(anna.Key), 1);
  EXPECT_EQ(count(kReady), 1);
  type("devices\n");
  ASSERT_TRUE(waitFor("  2   Anna's iPad\n"));
}

TEST_F(PairingTest, ASessionWithoutASaveUsesTheInvitationUp) {
  startPaired();
  auto viewer = relay_.arrive(kFirstPhraseKey);
  ASSERT_TRUE(waitFor(connected("New device")));
  viewer->finish(fail("viewer did not save"));
  ASSERT_TRUE(waitFor(kSessionFailed));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(kFirstPhraseKey) == 0; }));
  EXPECT_TRUE(savedDevices().empty());
}

TEST_F(PairingTest, RefusedWhilePausedOrBusyOrFull) {
  std::vector<Device> twelve;
  for (std::uint8_t i = 1; i <= 12; ++i) {
    std::string name = "D";
    name += std::to_string(i);
    twelve.push_back({name, deviceKey(i)});
  }
  startWith(twelve);
  type("pair\n");
  ASSERT_TRUE(waitFor("Remove a device first. Up to twelve can be paired.\n"));

  auto viewer = relay_.arrive(deviceKey(1));
  viewer->holdEnd();
  ASSERT_TRUE(waitFor(connected("D1")));
  type("pair\n");
  ASSERT_TRUE(waitFor(kRefusedBusy));
  // remove ends the session, but it is still winding down.
  type("remove 12\npair\n");
  ASSERT_TRUE(waitFor(kRefusedBusy, 2));
  EXPECT_LT(at("Device removed."), text().rfind(kRefusedBusy));
  viewer->releaseEnd();
  ASSERT_TRUE(waitFor(kDisconnected));

  type("stop\npair\n");
  ASSERT_TRUE(waitFor(kRefusedBusy, 3));
  EXPECT_EQ(phrases_, 0);

  // With eleven saved, pairing works and the twelfth device can be saved.
  type("resume\npair\n");
  ASSERT_TRUE(waitFor(kReady));
  relay_.arrive(kFirstPhraseKey, Device{"Twelfth", deviceKey(99)});
  ASSERT_TRUE(waitFor("Saved device: Twelfth\n"));
  EXPECT_EQ(savedDevices().size(), 12u);
}

TEST_F(PairingTest, AFailedPhraseIsReported) {
  phraseFails_ = true;
  startWith({});
  type("pair\n");
  ASSERT_TRUE(waitFor("Could not generate a pairing phrase.\n"));
  EXPECT_EQ(count("Pairing phrase"), 0);
  EXPECT_EQ(relay_.waitingTotal(), 0);
}

TEST_F(PairingTest, ANewPhraseReplacesTheOldOneSilently) {
  startPaired();
  alarms_.advance(std::chrono::minutes(1));
  type("pair\n");
  ASSERT_TRUE(waitFor(invitation(2)));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(kFirstPhraseKey) == 0 && relay_.waiting(kSecondPhraseKey) == 1; }));
  awaitExpiries(2);
  // The first phrase's ten minutes pass without a word.
  alarms_.advance(std::chrono::minutes(9));
  settle();
  EXPECT_EQ(count(kExpired), 0);
  alarms_.advance(std::chrono::minutes(1));
  ASSERT_TRUE(waitFor(kExpired));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(kSecondPhraseKey) == 0; }));
  outliveInvitations();
  settle();
  EXPECT_EQ(count(kExpired), 1);
  EXPECT_LT(at(invitation(2)), at(kExpired));
}

TEST_F(PairingTest, AnUnclaimedPhraseExpiresAfterTenMinutes) {
  startPaired();
  alarms_.advance(std::chrono::minutes(10) - std::chrono::milliseconds(1));
  settle();
  EXPECT_EQ(count(kExpired), 0);
  EXPECT_EQ(relay_.waiting(kFirstPhraseKey), 1);
  alarms_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitFor(kExpired));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(kFirstPhraseKey) == 0; }));
  type("pair\n");
  ASSERT_TRUE(waitFor(invitation(2)));
}

TEST_F(PairingTest, AFailedKeyDerivationEndsSilentlyAndStillExpires) {
  services_.phraseKey = [](std::string_view) -> Result<SecretBytes> { return fail("out of memory"); };
  startWith({});
  type("pair\n");
  awaitExpiries(1);
  outliveInvitations();
  ASSERT_TRUE(waitFor(kExpired));
  EXPECT_EQ(text(), std::string(kBanner) + std::string(kCommandLine) + "Enter pair to create a one-time phrase.\n" +
                        invitation(1) + std::string(kExpired));
}

TEST_F(PairingTest, AClaimedInvitationOutlivesItsExpiry) {
  startPaired();
  alarms_.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  auto viewer = relay_.arrive(kFirstPhraseKey);
  ASSERT_TRUE(waitFor(connected("New device")));
  outliveInvitations();
  settle();
  EXPECT_FALSE(viewer->ended());
  EXPECT_EQ(count(kExpired), 0);
  viewer->finish({});
  ASSERT_TRUE(waitFor(kDisconnected));
}

TEST_F(PairingTest, AViewerTurnedAwayDuringAnotherSessionLeavesItPending) {
  startPaired({{"A", deviceKey(1)}});
  auto session = relay_.arrive(deviceKey(1));
  ASSERT_TRUE(waitFor(connected("A")));
  auto early = relay_.arrive(kFirstPhraseKey);
  ASSERT_TRUE(eventually([&] { return early->closed(); }));
  ASSERT_TRUE(waitFor(kReady, 2));
  EXPECT_FALSE(early->shared());
  session->finish({});
  ASSERT_TRUE(waitFor(kDisconnected));
  auto later = relay_.arrive(kFirstPhraseKey);
  ASSERT_TRUE(waitFor(connected("New device")));
  later->finish({});
}

TEST_F(PairingTest, ASaveRefusedAfterStopKeepsTheList) {
  startPaired({{"A", deviceKey(1)}});
  const Device anna{"Anna", deviceKey(9)};
  auto viewer = std::make_shared<FakeViewer>(anna);
  viewer->holdSave();
  relay_.arrive(kFirstPhraseKey, viewer);
  ASSERT_TRUE(waitFor(connected("New device")));
  type("stop\n");
  ASSERT_TRUE(waitFor(kPaused));
  viewer->allowSave();
  ASSERT_TRUE(waitFor(kSessionFailed));
  EXPECT_EQ(viewer->saveResult(), std::optional<Status>(fail(kCancelled)));
  EXPECT_EQ(count("Saved device"), 0);
  EXPECT_EQ(savedDevices(), (std::vector<Device>{{"A", deviceKey(1)}}));
}

TEST_F(PairingTest, AFailedWriteEndsThePairingSession) {
  startPaired();
  protection_->failing = true;
  auto viewer = relay_.arrive(kFirstPhraseKey, Device{"Anna", deviceKey(9)});
  ASSERT_TRUE(waitFor(kSessionFailed));
  protection_->failing = false;
  EXPECT_EQ(count("Saved device"), 0);
  EXPECT_TRUE(savedDevices().empty());
  EXPECT_EQ(relay_.waiting(deviceKey(9)), 0);
}

// Pasted pair lines: each replaces the one before, and only the newest phrase
// is worth its 64 MiB derivation.
TEST_F(PairingTest, ReplacedInvitationsSkipTheirDerivationAndOneRunsAtATime) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, peak = 0, ran = 0;
  bool held = true;
  services_.phraseKey = [&](std::string_view phrase) -> Result<SecretBytes> {
    std::unique_lock lock(mutex);
    ++ran;
    peak = std::max(peak, ++running);
    // The first derivation lasts until every pair has been typed.
    changed.wait(lock, [&] { return !held; });
    --running;
    return fakePhraseKey(phrase);
  };
  startWith({});
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += "pair\n";
  type(lines);
  ASSERT_TRUE(waitFor(invitation(10)));
  {
    std::lock_guard lock(mutex);
    held = false;
  }
  changed.notify_all();
  ASSERT_TRUE(waitFor(kReady));
  ASSERT_TRUE(eventually([&] { return relay_.waiting(fakePhraseKey("word word word 10")) == 1; }));
  // Every replaced invitation's task has ended; the newest one listens.
  ASSERT_TRUE(eventually([&] { return tasks_.running() == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(peak, 1);
  // The newest, and the first when it began before the second pair.
  EXPECT_LE(ran, 2);
  EXPECT_EQ(count(kReady), 1);
}

class ResetDuringInvitationTest : public PairingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ResetDuringInvitationTest, EndsItAndNoExpiryIsEverPrinted) {
  startPaired({{"A", deviceKey(1)}});
  type(std::string(GetParam()) + "\n");
  ASSERT_TRUE(eventually([&] { return relay_.waiting(kFirstPhraseKey) == 0; }));
  relay_.arrive(kFirstPhraseKey);
  outliveInvitations();
  if (std::string_view(GetParam()) == "quit") {
    ASSERT_TRUE(eventually([&] { return returned_.load(); }));
    join();
  } else {
    settle();
  }
  EXPECT_EQ(count(kExpired), 0);
  EXPECT_EQ(count("CONNECTED"), 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, ResetDuringInvitationTest, ::testing::Values("stop", "remove 1", "quit"));

}  // namespace
}  // namespace orvalis
