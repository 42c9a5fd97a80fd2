#pragma once
// Runs the console on its own thread on a pseudo-terminal, with fake services,
// the way an operator would: tests type lines and read what it prints.
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/console.h"
#include "host/fakes.h"
#include "store/files.h"
#include "support/fd_reader.h"
#include "support/temp_dir.h"

namespace orvalis::testing {

inline constexpr std::string_view kBanner =
    "Orvalis Host  \u2022  89\nKeep this window open to allow paired devices to connect. Quit to end access.\n";
inline constexpr std::string_view kCommandLine =
    "pair   \u2022   devices   \u2022   remove NUMBER   \u2022   stop   \u2022   resume   \u2022   quit\n";
inline constexpr std::string_view kUsage = "pair | devices | remove NUMBER | stop | resume | quit\n";
inline constexpr std::string_view kReady = "Ready. Enter the phrase in Orvalis on your Mac, iPhone or iPad.\n";
inline constexpr std::string_view kPaused = "Sharing paused. Enter resume to allow reconnection.\n";
inline constexpr std::string_view kDisconnected = "Disconnected.\n";
inline constexpr std::string_view kSessionFailed = "Session ended. Check screen access and the network.\n";
inline constexpr std::string_view kExpired = "Phrase expired. Enter pair to start again.\n";
inline constexpr std::string_view kRefusedBusy = "Resume sharing and disconnect the current viewer first.\n";

inline std::string connected(std::string_view name) {
  return "\nCONNECTED  " + std::string(name) + "  \u2022  Enter stop to end sharing.\n";
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    services_.accept = relay_.service();
    services_.newPhrase = [this]() -> Result<std::string> {
      if (phraseFails_) return fail("random source failed");
      return "word word word " + std::to_string(++phrases_);
    };
    services_.phraseKey = [](std::string_view phrase) -> Result<SecretBytes> { return fakePhraseKey(phrase); };
    services_.loadStore = [this] { return load(temp_.path(), protection_); };
    services_.makeDesktop = [this] {
      ++desktopsMade_;
      return desktop_;
    };
    services_.closeDesktop = [this](Desktop&) { onCloseDesktop(); };
    services_.checkDesktop = [] { return true; };
    services_.hostName = [] { return std::string("office-pc"); };
    services_.warmUp = [this] { ++warmUps_; };
    services_.alarm = alarms_.alarm();
    services_.timing.retry = std::chrono::milliseconds(20);
    services_.timing.shutdownPoll = std::chrono::milliseconds(1);
  }

  ~ConsoleTest() override {
    relay_.releaseAll();
    if (thread_.joinable()) {
      type("quit\n");
      join();
    }
    output_.reset();
    for (int fd : {master_, slave_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Saves devices as an earlier run would have.
  void saveDevices(const std::vector<Device>& devices) {
    auto store = load(temp_.path(), protection_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->write(devices));
  }
  // The list on disk; the running console holds the store, so not through load.
  std::vector<Device> savedDevices() {
    auto devices = readDevices(storeDirectory(temp_.path()) / "devices.v1", *protection_);
    EXPECT_TRUE(devices);
    return devices ? *devices : std::vector<Device>{};
  }

  // raw: bytes pass unchanged and unlimited; otherwise lines as a terminal
  // delivers them, with Ctrl-D for the end of input. Neither echoes.
  void start(bool raw = false, std::vector<std::string> args = {}) {
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios mode{};
    ::tcgetattr(slave_, &mode);
    if (raw) {
      ::cfmakeraw(&mode);
    } else {
      mode.c_lflag &= ~(ECHO | ECHONL);
      mode.c_iflag &= ~(ICRNL | INLCR | IGNCR);
      mode.c_oflag &= ~OPOST;
    }
    ::tcsetattr(slave_, TCSANOW, &mode);
    ASSERT_EQ(::pipe(stop_), 0);
    output_ = std::make_unique<FdReader>(master_);
    args_ = std::move(args);
    thread_ = std::thread([this] {
      status_ = runConsole(args_, slave_, slave_, services_, tasks_, stop_[0]);
      returned_ = true;
    });
  }

  void type(std::string_view text) { ASSERT_EQ(files::writeAll(master_, asBytes(text)), 0); }
  void endInput() { type("\x04"); }
  // What a hang-up, Ctrl-C or SIGTERM does to the program's console.
  void requestStop() { ASSERT_EQ(files::writeAll(stop_[1], asBytes(std::string_view("s"))), 0); }
  // Waits for the console to return and every task of the run to end.
  void join() {
    thread_.join();
    tasks_.waitAll();
    EXPECT_EQ(status_, 0);
    output_->finish();
  }
  bool waitFor(std::string_view text, int count = 1) { return output_->waitFor(text, count); }
  std::string text() const { return output_->text(); }
  int count(std::string_view text) const { return output_->count(text); }
  // Where `part` first appears in the output; npos when it does not.
  std::size_t at(std::string_view part) const { return text().find(part); }

  // Starts the console with `devices` saved and waits until each device's
  // listener waits at the relay.
  void startWith(const std::vector<Device>& devices) {
    saveDevices(devices);
    start();
    for (const auto& device : devices) ASSERT_TRUE(eventually([&] { return relay_.waiting(device.Key) == 1; }));
  }

  // Runs `probe` when the console closes the desktop.
  void atDesktopClose(std::function<void()> probe) {
    std::lock_guard lock(closeMutex_);
    atClose_ = std::move(probe);
  }
  void onCloseDesktop() {
    std::lock_guard lock(closeMutex_);
    if (atClose_) atClose_();
    ++desktop_->closes;
  }

  TempDir temp_;
  std::shared_ptr<FakeProtection> protection_ = std::make_shared<FakeProtection>();
  FakeRelay relay_;
  FakeAlarms alarms_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::atomic<int> desktopsMade_{0};
  std::atomic<int> warmUps_{0};
  std::atomic<bool> phraseFails_{false};
  std::atomic<int> phrases_{0};
  HostServices services_;
  TaskGroup tasks_;
  std::vector<std::string> args_;
  int master_ = -1, slave_ = -1;
  int stop_[2] = {-1, -1};
  std::unique_ptr<FdReader> output_;
  std::thread thread_;
  std::atomic<int> status_{-1};
  std::atomic<bool> returned_{false};
  std::mutex closeMutex_;
  std::function<void()> atClose_;
};

}  // namespace orvalis::testing
