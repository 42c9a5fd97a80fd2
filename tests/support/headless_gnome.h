#pragma once
// A headless GNOME desktop of the test's own (platform/wayland/headless_gnome.sh):
// a private session bus and runtime folder, PipeWire and WirePlumber, mutter
// with a 1920x1080 virtual monitor, and a full-screen probe window whose log
// tells what input reached it. Everything ends with the object.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvalis::testing {

struct HeadlessGnomeSettings {
  bool animate = false;  // the probe moves a box on every frame
  bool plainUs = false;  // the plain US layout rather than US with AltGr characters
  bool portal = false;   // xdg-desktop-portal with its GNOME back end too
};

class HeadlessGnome {
 public:
  using Settings = HeadlessGnomeSettings;
  // Whether the packages it runs are installed; else the reason.
  static std::string missing();
  // The same for the desktop portals.
  static std::string missingPortal();
  // Whether the test script requires the desktop (ORVALIS_TEST_REQUIRE_WAYLAND=1),
  // so that a missing one fails a test rather than skipping it.
  static bool required();

  explicit HeadlessGnome(Settings settings);
  ~HeadlessGnome();
  HeadlessGnome(const HeadlessGnome&) = delete;
  HeadlessGnome& operator=(const HeadlessGnome&) = delete;

  // Empty once the desktop is up; what went wrong otherwise.
  const std::string& error() const { return error_; }
  const std::string& busAddress() const { return bus_; }
  std::string pipewireSocket() const { return runtime_ + "/pipewire-0"; }
  const std::string& waylandDisplay() const { return display_; }
  const std::string& runtimeFolder() const { return runtime_; }
  int pid() const { return pid_; }

  // The probe's log lines written after line `from`.
  std::vector<std::string> probeLines(std::size_t from = 0) const;
  // Waits up to `limit` for a probe line (after line `from`) that starts with
  // `prefix`; returns it, or empty.
  std::string waitForProbe(const std::string& prefix, std::size_t from = 0,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Sends the probe one command (FILL rrggbb, DOT x y, QUADRANTS) and waits
  // until it has drawn it.
  bool probe(const std::string& command);

 private:
  int pid_ = -1;
  int input_ = -1;  // the script's standard input: closing it ends the desktop
  std::string error_;
  std::string bus_, runtime_, display_, log_, commands_;
};

}  // namespace orvalis::testing

// In a test's SetUp: skips the test when `missingReason` says what the desktop
// lacks, or fails it when the test script requires the desktop.
#define ORVALIS_NEED_HEADLESS_GNOME(missingReason, what)                      \
  if (const auto orvalisMissing = (missingReason); !orvalisMissing.empty()) { \
    if (::orvalis::testing::HeadlessGnome::required()) GTEST_FAIL() << orvalisMissing; \
    GTEST_SKIP() << (what) << ": " << orvalisMissing;                         \
  }
