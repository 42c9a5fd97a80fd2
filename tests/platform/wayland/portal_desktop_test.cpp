#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "desktop/frame.h"
#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_frames.h"
#include "platform/wayland/wayland_desktop.h"
#include "support/frame_until.h"
#include "support/headless_gnome.h"
#include "support/input_events.h"
#include "support/jpeg_decode.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

// Where xdg-desktop-portal-gnome 43 puts its remote-desktop dialog on a
// 1920x1080 monitor: a pixel of its blue Share button, the button, the
// "Allow remote interaction" switch, and Cancel.
constexpr int kShareX = 1172, kShareY = 413;
constexpr int kShareBlueX = 1140, kShareBlueY = 420;
constexpr std::array<int, 3> kShareBlue{0x35, 0x84, 0xe4};
constexpr int kSwitchX = 1149, kSwitchY = 612;
constexpr int kSwitchOnX = 1132;  // under the knob while off, blue once on
constexpr int kCancelX = 749, kCancelY = 413;

bool nearColour(const std::array<int, 3>& got, const std::array<int, 3>& want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 24) return false;
  return true;
}

// The user at the desktop: watches the screen through mutter's own service
// until the portal's dialog shows, then answers it with the pointer. Runs on
// its own thread from construction until it goes; gives up after a generous
// while, which only a broken desktop reaches.
class DialogUser {
 public:
  enum class Answer { share, cancel };

  DialogUser(const testing::HeadlessGnome& gnome, Answer answer)
      : thread_([this, bus = gnome.busAddress(), socket = gnome.pipewireSocket(), answer] {
          run(bus, socket, answer);
        }) {}
  ~DialogUser() {
    stop_ = true;
    thread_.join();
  }
  DialogUser(const DialogUser&) = delete;
  DialogUser& operator=(const DialogUser&) = delete;

  // Whether it clicked its answer.
  bool answered() const { return answered_; }

 private:
  // Waits (within the user's generous while) until the screen's pixel at
  // x, y shows `colour`.
  bool waitForPixel(PipeWireFrames& frames, int x, int y, const std::array<int, 3>& colour,
                    std::chrono::steady_clock::time_point until) {
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      if (frames.fresh()) {
        const auto pixels = frames.take();
        const auto at = static_cast<std::size_t>(4 * (y * frames.width() + x));
        if (pixels.size() > at + 2 && nearColour({pixels[at + 2], pixels[at + 1], pixels[at]}, colour)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void run(const std::string& bus, const std::string& socket, Answer answer) {
    auto session = MutterSession::open({.busAddress = bus, .streamWait = 60s});
    if (!session) return;
    auto frames = PipeWireFrames::open({.node = (*session)->node(), .socket = socket});
    if (!frames || !(*frames)->waitFirst(60s)) return;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    if (!waitForPixel(**frames, kShareBlueX, kShareBlueY, kShareBlue, deadline)) return;
    MutterSession& user = **session;
    const auto click = [&user](int x, int y) {
      user.pointerTo(x, y);
      // The dialog learns where the pointer is before the press, as under a hand.
      std::this_thread::sleep_for(200ms);
      user.button(0x110, true);
      user.button(0x110, false);
    };
    if (answer == Answer::cancel) {
      answered_ = true;
      click(kCancelX, kCancelY);
    } else {
      // The switch turns blue once on; a click that came too early for the
      // dialog is made again.
      bool on = false;
      for (int attempt = 0; attempt < 5 && !on; ++attempt) {
        click(kSwitchX, kSwitchY);
        on = waitForPixel(**frames, kSwitchOnX, kSwitchY, kShareBlue,
                          std::min(deadline, std::chrono::steady_clock::now() + 10s));
      }
      if (!on) return;
      answered_ = true;
      click(kShareX, kShareY);
    }
    // Mutter's session, and the pointer it made, stay until the test is done
    // with the user: the clicks reach the dialog whenever the machine gets to them.
    while (!stop_) std::this_thread::sleep_for(50ms);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> answered_{false};
  std::thread thread_;
};

// A headless GNOME desktop with the desktop portals, and the Wayland desktop
// on it with mutter's own service set aside: it goes through the portals as
// it does under KDE Plasma and other compositors.
class PortalDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_NEED_HEADLESS_GNOME(testing::HeadlessGnome::missingPortal(), "no headless GNOME with portals");
    gnome_ = std::make_unique<testing::HeadlessGnome>(testing::HeadlessGnome::Settings{.portal = true});
    ASSERT_EQ(gnome_->error(), "");
    options_ = {.busAddress = gnome_->busAddress(),
                .pipewireSocket = gnome_->pipewireSocket(),
                .firstFrameWait = 60s,
                .consentWait = 120s,
                .portalOnly = true};
  }

  // Readies `session` as the console does at start-up; what it said.
  std::vector<std::string> prepare(WaylandSession& session, bool* ready, int stop = -1) {
    std::vector<std::string> said;
    *ready = prepareWaylandDesktop(session, [&said](std::string_view line) { said.emplace_back(line); }, stop);
    return said;
  }

  std::optional<test::DecodedJpeg> frameUntil(desktop& d, const std::function<bool(const test::DecodedJpeg&)>& wanted) {
    return testing::frameUntil(d, wanted, 60s);
  }

  static bool quadrantsShown(const test::DecodedJpeg& j) {
    return nearColour(j.at(j.width / 4, j.height / 4), {255, 0, 0}) &&
           nearColour(j.at(3 * j.width / 4, j.height / 4), {0, 255, 0}) &&
           nearColour(j.at(j.width / 4, 3 * j.height / 4), {0, 0, 255}) &&
           nearColour(j.at(3 * j.width / 4, 3 * j.height / 4), {255, 255, 255});
  }

  std::unique_ptr<testing::HeadlessGnome> gnome_;
  WaylandOptions options_;
};

constexpr std::string_view kAsking =
    "Approve screen sharing on this computer's desktop: a dialog asks there. Allow remote control too, then share. "
    "Waiting for the answer...";

TEST_F(PortalDesktopTest, CheckNamesThePortalAndWhyItServes) {
  EXPECT_TRUE(waylandDesktopAvailable(options_));
  const std::string portal = describeWaylandDesktop(options_);
  EXPECT_TRUE(portal.starts_with("Served through the desktop's remote desktop portal (version ")) << portal;
  EXPECT_NE(portal.find("mutter's own service set aside"), std::string::npos) << portal;
  EXPECT_NE(portal.find("asks for approval once at start-up"), std::string::npos) << portal;
  // With mutter's own service in reach, GNOME's serves and nobody is asked.
  options_.portalOnly = false;
  EXPECT_TRUE(describeWaylandDesktop(options_).starts_with("Served through GNOME's remote desktop service"));
  WaylandSession direct(options_);
  EXPECT_EQ(direct.route(), WaylandRoute::mutter);
  bool ready = false;
  EXPECT_TRUE(prepare(direct, &ready).empty());
  EXPECT_TRUE(ready);
}

// One approval at start-up serves the whole run: frames, clicks and keys go
// through the portal's session, and a viewer coming after an idle spell
// needs no second approval.
TEST_F(PortalDesktopTest, OnceApprovedFramesAndInputGoThroughThePortal) {
  auto session = std::make_shared<WaylandSession>(options_);
  EXPECT_EQ(session->route(), WaylandRoute::portal);
  bool ready = false;
  {
    DialogUser user(*gnome_, DialogUser::Answer::share);
    const auto said = prepare(*session, &ready);
    EXPECT_EQ(said, std::vector<std::string>{std::string(kAsking)});
    ASSERT_TRUE(ready);
    EXPECT_TRUE(user.answered());
  }
  auto d = makeWaylandDesktop(session);
  const auto decoded = frameUntil(*d, quadrantsShown);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(quadrantsShown(*decoded));
  EXPECT_EQ(d->width(), 1920);
  EXPECT_EQ(d->height(), 1080);

  // Clicks and keys sent in a burst, as a viewer sends them: each press is
  // followed by its release and the letters come in their order.
  std::size_t start = gnome_->probeLines().size();
  const std::array<std::pair<double, double>, 4> clicks{{{0.1, 0.2}, {0.3, 0.7}, {0.6, 0.4}, {0.9, 0.8}}};
  for (const auto& [x, y] : clicks) d->Input(Event{"click", "", {}, x, y, 0, 0, ""});
  const std::string typed = "ok!";
  d->Input(testing::textEvent(typed));
  for (const auto& [x, y] : clicks) {
    const std::string at =
        std::to_string(static_cast<int>(x * 1919 + 0.5)) + " " + std::to_string(static_cast<int>(y * 1079 + 0.5));
    EXPECT_NE(gnome_->waitForProbe("BUTTON press 1 " + at, start), "") << at;
    EXPECT_NE(gnome_->waitForProbe("BUTTON release 1 " + at, start), "") << at;
  }
  if (gnome_->waitForProbe("TYPED " + typed, start).empty()) {
    std::string seen;
    for (const auto& line : gnome_->probeLines(start)) seen += line + "\n";
    ADD_FAILURE() << "the probe did not read \"" << typed << "\"; it saw:\n" << seen;
  }

  // No viewer, then the next one: the same approved session, a new stream.
  d->Idle();
  ASSERT_TRUE(gnome_->probe("FILL 00ff00"));
  const auto green = frameUntil(*d, [](const test::DecodedJpeg& j) {
    return nearColour(j.at(j.width / 2, j.height / 2), {0, 255, 0});
  });
  ASSERT_TRUE(green);
  EXPECT_TRUE(nearColour(green->at(green->width / 2, green->height / 2), {0, 255, 0}));
  EXPECT_EQ(session->opened(), 2u);
  start = gnome_->probeLines().size();
  d->Input(Event{"click", "", {}, 0.5, 0.5, 0, 0, ""});
  EXPECT_NE(gnome_->waitForProbe("BUTTON press 1 960 540", start), "");
  EXPECT_NE(gnome_->waitForProbe("BUTTON release 1 960 540", start), "");
  d->Close();
}

// A dialog cancelled on the desktop, or left unanswered until the wait runs
// out, is said on the console and ends the preparation; the desktop is not
// asked again. A run asked to stop (Ctrl-C) while the dialog waits ends the
// wait at once and quietly. A dialog left unanswered is taken off the screen.
TEST_F(PortalDesktopTest, ARefusedUnansweredOrStoppedDialogEndsThePreparationAndIsNotAskedAgain) {
  enum class User { cancels, absent, stops };
  struct Case {
    const char* name;
    User user;
    std::vector<std::string> said;  // after the request to approve
  };
  const std::string refused = "Screen sharing was refused on the desktop. Start Orvalis again to share this screen.";
  const std::string unanswered = "No answer came on the desktop. Start Orvalis again to share this screen.";
  const Case cases[] = {
      {"cancelled", User::cancels, {refused}},
      {"unanswered", User::absent, {unanswered}},
      {"stopped", User::stops, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaylandOptions options = options_;
    // Nobody answers in the second case, so the wait always runs out: a short one costs nothing.
    if (c.user == User::absent) options.consentWait = 2s;
    auto session = std::make_shared<WaylandSession>(options);
    bool ready = true;
    std::vector<std::string> said;
    if (c.user == User::cancels) {
      DialogUser user(*gnome_, DialogUser::Answer::cancel);
      said = prepare(*session, &ready);
      EXPECT_TRUE(user.answered());
    } else if (c.user == User::stops) {
      // The signal's pipe, readable from the start: the long wait must not be waited.
      int stop[2];
      ASSERT_EQ(::pipe(stop), 0);
      ASSERT_EQ(::write(stop[1], "s", 1), 1);
      said = prepare(*session, &ready, stop[0]);
      ::close(stop[0]);
      ::close(stop[1]);
    } else {
      said = prepare(*session, &ready);
    }
    EXPECT_FALSE(ready);
    std::vector<std::string> want{std::string(kAsking)};
    want.insert(want.end(), c.said.begin(), c.said.end());
    EXPECT_EQ(said, want);
    // Not asked again: a viewer gets no frame and no dialog shows, at start-up or later.
    auto d = makeWaylandDesktop(session);
    EXPECT_FALSE(d->Frame());
    EXPECT_EQ(prepare(*session, &ready), c.said);
    EXPECT_FALSE(ready);
    d->Close();

    // The screen, through mutter's own service, shows no dialog.
    WaylandOptions direct = options_;
    direct.portalOnly = false;
    auto look = makeWaylandDesktop(direct);
    const auto clear = frameUntil(*look, [](const test::DecodedJpeg& j) {
      return nearColour(j.at(kShareBlueX * j.width / 1920, kShareBlueY * j.height / 1080), {0, 255, 0});
    });
    ASSERT_TRUE(clear);
    EXPECT_TRUE(nearColour(clear->at(kShareBlueX * clear->width / 1920, kShareBlueY * clear->height / 1080),
                           {0, 255, 0}));
    look->Close();
  }
}

}  // namespace
}  // namespace orvalis
