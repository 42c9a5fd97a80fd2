#include "host/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/console_fixture.h"
#include "host/load_failure.h"
#include "platform/linux/user_seal.h"

namespace orvalis {
namespace {

using namespace orvalis::testing;

// The whole output of a console whose standard input is a pipe.
std::string runWithPipe(const std::vector<std::string>& args, const HostServices& services) {
  int input[2], output[2];
  EXPECT_EQ(::pipe(input), 0);
  EXPECT_EQ(::pipe(output), 0);
  int status;
  {
    FdReader reader(output[0]);
    status = runConsole(args, input[0], output[1], services, TaskGroup());
    ::close(output[1]);
    reader.finish();
    EXPECT_EQ(status, 0);
    ::close(input[0]);
    ::close(input[1]);
    std::string text = reader.text();
    ::close(output[0]);
    return text;
  }
}

class SwitchesTest : public ConsoleTest {};

TEST_F(SwitchesTest, FirstArgumentOnlyAndExactly) {
  const std::string banner(kBanner);
  const std::string notTerminal = banner + "Open in an interactive terminal.\n";
  const std::string available = banner + "Windows desktop APIs available. Open Orvalis in the signed-in desktop.\n";
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"--version"}, "Orvalis Host 89\n"},
      {{"--version", "x"}, notTerminal},
      {{"--VERSION"}, notTerminal},
      {{"x", "--version"}, notTerminal},
      {{}, notTerminal},
      {{"--check"}, available},
      {{"--check", "--version"}, available},
      {{"x", "--check"}, notTerminal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runWithPipe(c.args, services_), c.output) << (c.args.empty() ? "" : c.args[0]);
  }
  services_.checkDesktop = [] { return false; };
  EXPECT_EQ(runWithPipe({"--check"}, services_), banner + "Windows desktop APIs unavailable\n");
  // Where the platform can tell which desktop backend serves, --check says so too.
  services_.describeDesktop = [] { return std::string("Wayland desktop: the session type is wayland."); };
  EXPECT_EQ(runWithPipe({"--check"}, services_),
            banner + "Windows desktop APIs unavailable\nWayland desktop: the session type is wayland.\n");
  EXPECT_EQ(desktopsMade_, 0);
  EXPECT_EQ(warmUps_, 0);
  EXPECT_EQ(relay_.waitingTotal(), 0);
}

TEST_F(ConsoleTest, StartsEmptyAnswersCommandsAndQuits) {
  start();
  type("\n   \t \nDEVICES\nPairs\nresume\n  Resume  now \nhelp me\n");
  ASSERT_TRUE(waitFor(kUsage, 2));
  type("Quit please\n");
  join();
  EXPECT_EQ(text(), std::string(kBanner) + std::string(kCommandLine) + "Enter pair to create a one-time phrase.\n" +
                        "0 saved devices\n" + std::string(kUsage) + std::string(kUsage));
  EXPECT_EQ(desktopsMade_, 1);
  EXPECT_EQ(warmUps_, 1);
  EXPECT_EQ(desktop_->closes, 1);
}

// A desktop that must be approved on its own screen is readied before anything
// is served: the operator reads what to do while it waits; when it cannot
// serve, the run ends there, no listener started, the desktop closed.
TEST_F(ConsoleTest, ADesktopThatCannotBeReadiedEndsTheRunBeforeServing) {
  saveDevices({{"Anna", deviceKey(1)}});
  struct Case {
    bool ready;
    std::string after;
  };
  const Case cases[] = {
      {true, std::string(kCommandLine)},
      {false, "Screen sharing was refused on the desktop.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready);
    services_.prepareDesktop = [&c, this](const std::function<void(std::string_view)>& say, int) {
      EXPECT_EQ(desktopsMade_, 1);
      EXPECT_EQ(relay_.waitingTotal(), 0);
      say("Approve screen sharing on the desktop.");
      if (!c.ready) say("Screen sharing was refused on the desktop.");
      return c.ready;
    };
    desktopsMade_ = 0;
    desktop_->closes = 0;
    start();
    if (c.ready) {
      ASSERT_TRUE(waitFor(kCommandLine));
      EXPECT_TRUE(eventually([&] { return relay_.waiting(deviceKey(1)) == 1; }));
      type("quit\n");
    }
    join();
    EXPECT_EQ(text(), std::string(kBanner) + "Approve screen sharing on the desktop.\n" + c.after);
    EXPECT_EQ(desktop_->closes, 1);
    if (!c.ready) {
      EXPECT_EQ(relay_.waitingTotal(), 0);
    }
    ::close(master_);
    ::close(slave_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    master_ = slave_ = stop_[0] = stop_[1] = -1;
  }
}

TEST_F(ConsoleTest, EndOfInputRunsTheLastLineAndEnds) {
  saveDevices({{"Anna", deviceKey(1)}});
  start();
  type("devices");
  endInput();
  endInput();
  join();
  EXPECT_EQ(text(), std::string(kBanner) + std::string(kCommandLine) + "1 saved devices\n  1   Anna\n");
  EXPECT_EQ(desktop_->closes, 1);
}

TEST_F(ConsoleTest, ExitEndsLikeQuit) {
  start();
  type("EXIT\n");
  join();
  EXPECT_EQ(desktop_->closes, 1);
}

TEST_F(ConsoleTest, AnOverlongLineEndsLikeTheEndOfInput) {
  saveDevices({{"Anna", deviceKey(1)}});
  start(/*raw=*/true);
  // 65,535 bytes and the line feed fit; one byte more does not.
  type("devices" + std::string(65'535 - 7, ' ') + "\n");
  ASSERT_TRUE(waitFor("1 saved devices\n"));
  type("devices" + std::string(65'536 - 7, ' ') + "\ndevices\n");
  join();
  EXPECT_EQ(count("saved devices"), 1);
  EXPECT_EQ(desktop_->closes, 1);
}

TEST_F(ConsoleTest, AStoreThatCannotLoadIsReportedAndNothingStarts) {
  services_.loadStore = []() -> Result<Store> { return fail("permission denied"); };
  start();
  ASSERT_TRUE(waitFor("Press Enter to close.\n"));
  EXPECT_FALSE(returned_);
  type("\n");
  join();
  EXPECT_EQ(text(), std::string(kBanner) +
                        "Could not open saved devices. Check user account and file permissions. Press Enter to close.\n");
  EXPECT_EQ(desktopsMade_, 0);
  EXPECT_EQ(warmUps_, 0);
}

constexpr std::string_view kCouldNotOpen =
    "Could not open saved devices. Check user account and file permissions. Press Enter to close.\n";

TEST_F(ConsoleTest, ASecondCopyIsToldThatAnotherIsRunning) {
  auto running = load(temp_.path(), protection_);
  ASSERT_TRUE(running);
  start();
  ASSERT_TRUE(waitFor("Press Enter to close.\n"));
  type("\n");
  join();
  EXPECT_EQ(text(), std::string(kBanner) + "Another copy of Orvalis Host is running for this user. Quit it first.\n" +
                        std::string(kCouldNotOpen));
  EXPECT_EQ(desktopsMade_, 0);
}

TEST_F(ConsoleTest, AKeyFileOthersCanReadIsRefusedWithWhatToFix) {
  const auto folder = storeDirectory(temp_.path());
  const auto keyFile = platform::sealKeyFile(folder);
  ASSERT_TRUE(files::makeDirectories(folder, 0700));
  {
    files::Fd key(::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_EQ(files::writeAll(key.get(), SecretBytes(32, 7)), 0);
  }
  ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
  services_.loadStore = [this] {
    const auto root = temp_.path();
    return load(root, std::make_shared<platform::UserSeal>(platform::sealKeyFile(storeDirectory(root))));
  };
  start();
  ASSERT_TRUE(waitFor("Press Enter to close.\n"));
  type("\n");
  join();
  EXPECT_EQ(text(), std::string(kBanner) +
                        "The key file .seal-key in the Orvalis folder is open to other users. Run chmod 600 on it.\n" +
                        std::string(kCouldNotOpen));
}

TEST(LoadFailureHint, NamesEachCauseTheOperatorCanFix) {
  const std::pair<Error, std::string_view> cases[] = {
      {kStoreInUse, "Another copy of Orvalis Host is running for this user. Quit it first."},
      {kSealKeyOpenToOthers, "The key file .seal-key in the Orvalis folder is open to other users. Run chmod 600 on it."},
      {kSealFolderOpenToOthers, "The Orvalis folder is open to other users. Run chmod 700 on it."},
      {kSealKeyNotOwned, "The Orvalis folder or its key file .seal-key belongs to another user. Make it yours."},
      {kSealKeyMissing, "The key file .seal-key in the Orvalis folder is missing. Restore it, or move devices.v1 aside."},
      {Error{"permission denied"}, ""},
      {kInvalidCredential, ""},
      {kEmptyRecord, ""},
  };
  for (const auto& [error, line] : cases) EXPECT_EQ(loadFailureHint(error), line) << error.text;
}

TEST_F(ConsoleTest, DevicesListsEveryDeviceByNumber) {
  startWith({{"Anna's iPad", deviceKey(1)}, {"Mac", deviceKey(2)}});
  type("devices\n");
  ASSERT_TRUE(waitFor("  2   Mac\n"));
  EXPECT_EQ(text(), std::string(kBanner) + std::string(kCommandLine) + "2 saved devices\n  1   Anna's iPad\n  2   Mac\n");
}

TEST_F(ConsoleTest, RemoveNeedsOneValidNumber) {
  const std::vector<Device> devices{{"A", deviceKey(1)}, {"B", deviceKey(2)}, {"C", deviceKey(3)}};
  startWith(devices);
  const char* invalid[] = {"remove",    "remove 0",  "remove -1", "remove two",           "remove 1 2",
                           "remove 4",  "remove 1x", "remove +",  "remove 99999999999999999999"};
  for (const char* line : invalid) type(std::string(line) + "\n");
  ASSERT_TRUE(waitFor("Enter devices to see each number.\n", std::size(invalid)));
  type("devices\n");
  ASSERT_TRUE(waitFor("  3   C\n"));
  EXPECT_EQ(savedDevices(), devices);
  EXPECT_EQ(count("removed"), 0);
}

TEST_F(ConsoleTest, RemoveKeepsTheOthersInOrderAndRestartsTheirListeners) {
  startWith({{"A", deviceKey(1)}, {"B", deviceKey(2)}, {"C", deviceKey(3)}, {"D", deviceKey(4)}});
  // Each removal restarts D's listener: wait for its relay call before the
  // next removal, since a listener whose scope ends before it starts never calls.
  ASSERT_TRUE(eventually([&] { return relay_.accepts(deviceKey(4)) == 1; }));
  type("REMOVE 2\n");
  ASSERT_TRUE(waitFor("Device removed. Existing sessions closed.\n"));
  EXPECT_EQ(savedDevices(), (std::vector<Device>{{"A", deviceKey(1)}, {"C", deviceKey(3)}, {"D", deviceKey(4)}}));
  ASSERT_TRUE(eventually([&] { return relay_.accepts(deviceKey(4)) == 2; }));
  type("remove +1\n");
  ASSERT_TRUE(waitFor("Device removed. Existing sessions closed.\n", 2));
  ASSERT_TRUE(eventually([&] { return relay_.accepts(deviceKey(4)) == 3; }));
  type("remove 01\n");
  ASSERT_TRUE(waitFor("Device removed. Existing sessions closed.\n", 3));
  EXPECT_EQ(savedDevices(), (std::vector<Device>{{"D", deviceKey(4)}}));
  // The old listener of D may still count as waiting until its ended scope
  // wakes it; the new one is the fourth call.
  EXPECT_TRUE(eventually([&] {
    return relay_.accepts(deviceKey(4)) == 4 && relay_.waitingTotal() == 1 && relay_.waiting(deviceKey(4)) == 1;
  }));
}

TEST_F(ConsoleTest, RemovingTheLastDeviceLeavesAnEmptyList) {
  startWith({{"A", deviceKey(1)}});
  type("remove 1\ndevices\n");
  ASSERT_TRUE(waitFor("0 saved devices\n"));
  EXPECT_TRUE(savedDevices().empty());
  EXPECT_TRUE(eventually([&] { return relay_.waitingTotal() == 0; }));
}

TEST_F(ConsoleTest, AFailedRemoveChangesNothing) {
  startWith({{"A", deviceKey(1)}, {"B", deviceKey(2)}, {"C", deviceKey(3)}});
  auto viewer = relay_.arrive(deviceKey(1));
  ASSERT_TRUE(waitFor(connected("A")));
  protection_->failing = true;
  type("remove 2\n");
  ASSERT_TRUE(waitFor("Could not save. Device still paired.\n"));
  protection_->failing = false;
  EXPECT_EQ(savedDevices().size(), 3u);
  EXPECT_FALSE(viewer->ended());
  EXPECT_EQ(relay_.accepts(deviceKey(2)), 1);
  EXPECT_EQ(relay_.waiting(deviceKey(2)), 1);
  viewer->finish({});
  ASSERT_TRUE(waitFor(kDisconnected));
}

}  // namespace
}  // namespace orvalis
