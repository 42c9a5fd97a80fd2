#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "desktop/frame.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/wayland/wayland_input.h"
#include "platform/wayland/wayland_screen.h"
#include "support/frame_until.h"
#include "support/headless_gnome.h"
#include "support/input_events.h"
#include "support/jpeg_decode.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

Event waylandPointer(const char* kind, double x, double y, std::int64_t code = 0) {
  return Event{kind, "", {}, x, y, code, 0, ""};
}

// How many remote-desktop sessions mutter holds, as its object tree lists them.
int remoteDesktopSessions(const std::string& busAddress) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return -1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop/Session",
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      10'000, nullptr, nullptr);
  int sessions = -1;
  if (reply != nullptr) {
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (node != nullptr) {
      sessions = 0;
      for (GDBusNodeInfo** child = node->nodes; child != nullptr && *child != nullptr; ++child) ++sessions;
      g_dbus_node_info_unref(node);
    }
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return sessions;
}

// A headless GNOME desktop of the test's own with the probe window over its
// whole monitor, and the Wayland desktop on it.
class WaylandDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_NEED_HEADLESS_GNOME(testing::HeadlessGnome::missing(), "no headless GNOME");
    gnome_ = std::make_unique<testing::HeadlessGnome>(settings());
    ASSERT_EQ(gnome_->error(), "");
    options_ = {.busAddress = gnome_->busAddress(), .pipewireSocket = gnome_->pipewireSocket()};
  }

  virtual testing::HeadlessGnome::Settings settings() const { return {}; }

  // Frames until one satisfies `wanted` (or a generous while has passed, which
  // only a broken desktop reaches); returns the last one decoded.
  std::optional<test::DecodedJpeg> frameUntil(desktop& d, const std::function<bool(const test::DecodedJpeg&)>& wanted) {
    return testing::frameUntil(d, wanted, 30s);
  }

  static bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
  }

  std::unique_ptr<testing::HeadlessGnome> gnome_;
  WaylandOptions options_;
};

TEST_F(WaylandDesktopTest, FrameShowsTheWindowsOnTheMonitorAtTheStreamSize) {
  EXPECT_TRUE(waylandDesktopAvailable(options_));
  auto d = makeWaylandDesktop(options_);
  struct Case {
    double fx, fy;
    std::array<int, 3> rgb;
  };
  const Case quadrants[] = {{0.25, 0.25, {255, 0, 0}}, {0.75, 0.25, {0, 255, 0}},
                            {0.25, 0.75, {0, 0, 255}}, {0.75, 0.75, {255, 255, 255}}};
  const FrameSize size = frameSize(1920, 1080);
  const auto decoded = frameUntil(*d, [&](const test::DecodedJpeg& j) {
    for (const auto& c : quadrants)
      if (!near(j.at(static_cast<int>(c.fx * j.width), static_cast<int>(c.fy * j.height)), c.rgb)) return false;
    return true;
  });
  ASSERT_TRUE(decoded);
  EXPECT_EQ(d->width(), 1920);
  EXPECT_EQ(d->height(), 1080);
  EXPECT_EQ(decoded->width, size.width);
  EXPECT_EQ(decoded->height, size.height);
  for (const auto& c : quadrants) {
    const auto got = decoded->at(static_cast<int>(c.fx * size.width), static_cast<int>(c.fy * size.height));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.rgb[i], 24) << c.fx << "," << c.fy;
  }
  d->Close();
}

// The compositor sends a frame only when something was drawn: a still screen
// gives the last frame back byte for byte without taking one, and one pixel
// drawn by a window is seen in the next frame taken.
TEST_F(WaylandDesktopTest, AStillScreenIsNotCapturedAgainAndOnePixelDrawnIsSeen) {
  ASSERT_TRUE(gnome_->probe("FILL 000000"));
  auto session = std::make_shared<WaylandSession>(options_);
  auto screen = std::make_unique<WaylandScreen>(session);
  const WaylandScreen& counted = *screen;
  desktop d(std::move(screen), std::make_unique<WaylandInput>(session));
  const FrameSize size = frameSize(1920, 1080);
  const int fx = size.width / 2, fy = size.height / 2;
  ASSERT_TRUE(frameUntil(d, [&](const test::DecodedJpeg& j) { return near(j.at(fx, fy), {0, 0, 0}); }));

  // Once the compositor has nothing more to send, frames come without a capture.
  Bytes still;
  std::uint64_t captures = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    captures = counted.captures();
    const auto frame = d.Frame();
    ASSERT_TRUE(frame);
    still = *frame;
  } while (counted.captures() != captures && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(counted.captures(), captures);
  for (int i = 0; i < 3; ++i) {
    const auto again = d.Frame();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, still);
  }
  EXPECT_EQ(counted.captures(), captures);

  // The output pixel at the middle of the frame samples this screen pixel.
  const int sx = static_cast<int>(static_cast<std::int64_t>(fx) * 1920 / size.width);
  const int sy = static_cast<int>(static_cast<std::int64_t>(fy) * 1080 / size.height);
  ASSERT_TRUE(gnome_->probe("DOT " + std::to_string(sx) + " " + std::to_string(sy)));
  // A lone pixel comes out softened by the JPEG, but far brighter than black.
  const auto after = frameUntil(d, [&](const test::DecodedJpeg& j) { return j.at(fx, fy)[0] > 96; });
  ASSERT_TRUE(after);
  EXPECT_GT(after->at(fx, fy)[0], 96);
  EXPECT_GT(counted.captures(), captures);
  EXPECT_EQ(session->opened(), 1u);
  d.Close();
}

TEST_F(WaylandDesktopTest, PointerClicksAndWheelLandWhereSent) {
  auto d = makeWaylandDesktop(options_);
  ASSERT_TRUE(d->Frame());
  const std::size_t start = gnome_->probeLines().size();
  const int px = static_cast<int>(0.25 * 1919 + 0.5), py = static_cast<int>(0.75 * 1079 + 0.5);
  d->Input(waylandPointer("move", 0.25, 0.75));
  EXPECT_NE(gnome_->waitForProbe("MOTION " + std::to_string(px) + " " + std::to_string(py), start), "");
  d->Input(waylandPointer("move", 1, 1));
  EXPECT_NE(gnome_->waitForProbe("MOTION 1919 1079", start), "");

  const int cx = static_cast<int>(0.1 * 1919 + 0.5), cy = static_cast<int>(0.2 * 1079 + 0.5);
  const std::string at = " " + std::to_string(cx) + " " + std::to_string(cy);
  d->Input(waylandPointer("click", 0.1, 0.2));
  d->Input(waylandPointer("right", 0.1, 0.2));
  d->Input(waylandPointer("scroll", 0.1, 0.2, 1));
  d->Input(waylandPointer("scroll", 0.1, 0.2, -2));
  const std::vector<std::string> want = {"BUTTON press 1" + at, "BUTTON release 1" + at, "BUTTON press 3" + at,
                                         "BUTTON release 3" + at, "SCROLL up", "SCROLL down", "SCROLL down"};
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    got.clear();
    for (const auto& line : gnome_->probeLines(start))
      if (line.starts_with("BUTTON") || line.starts_with("SCROLL")) got.push_back(line);
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(got, want);
  d->Close();
}

TEST_F(WaylandDesktopTest, ReleaseAndCloseLetGoOfAHeldButton) {
  auto d = makeWaylandDesktop(options_);
  ASSERT_TRUE(d->Frame());
  std::size_t start = gnome_->probeLines().size();
  d->Input(waylandPointer("down", 0.5, 0.5));
  EXPECT_NE(gnome_->waitForProbe("BUTTON press 1", start), "");
  EXPECT_TRUE(d->held());
  d->Release();
  EXPECT_NE(gnome_->waitForProbe("BUTTON release 1", start), "");
  EXPECT_FALSE(d->held());

  start = gnome_->probeLines().size();
  d->Input(waylandPointer("down", 0.5, 0.5));
  EXPECT_NE(gnome_->waitForProbe("BUTTON press 1", start), "");
  d->Close();
  EXPECT_NE(gnome_->waitForProbe("BUTTON release 1", start), "");
}

TEST_F(WaylandDesktopTest, KeysAndTextReachTheFocusedWindow) {
  auto d = makeWaylandDesktop(options_);
  ASSERT_TRUE(d->Frame());
  const std::size_t start = gnome_->probeLines().size();
  d->Input(testing::keyEvent(72, 2));  // Shift+H
  d->Input(testing::textEvent("\xC3\xA9 w\xC3\xB6rld"));  // "é wörld": é and ö on the AltGr level
  EXPECT_NE(gnome_->waitForProbe("TYPED H\xC3\xA9 w\xC3\xB6rld", start), "");
  d->Input(testing::keyEvent(8, 0));    // Backspace
  d->Input(testing::keyEvent(112, 0));  // F1
  EXPECT_NE(gnome_->waitForProbe("KEY F1", start), "");
  std::vector<std::string> keys;
  for (const auto& line : gnome_->probeLines(start))
    if (line.starts_with("KEY")) keys.push_back(line);
  const std::vector<std::string> want = {"KEY Shift_L", "KEY H", "KEY ISO_Level3_Shift", "KEY eacute",
                                         "KEY space", "KEY w", "KEY ISO_Level3_Shift", "KEY odiaeresis",
                                         "KEY r", "KEY l", "KEY d", "KEY BackSpace", "KEY F1"};
  EXPECT_EQ(keys, want);
  d->Close();
}

TEST_F(WaylandDesktopTest, TheCompositorSessionEndsWhenIdleOnCloseAndWithTheDesktop) {
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 0);
  auto d = makeWaylandDesktop(options_);
  ASSERT_TRUE(d->Frame());
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 1);
  // No viewer: the session ends, input sent through it or not, and the next
  // frame, of a new one, is taken afresh.
  d->Input(waylandPointer("click", 0.5, 0.5));
  d->Input(testing::textEvent("x"));
  d->Idle();
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 0);
  // The next viewer's input may come before its first frame: it opens the session.
  const std::size_t start = gnome_->probeLines().size();
  d->Input(waylandPointer("click", 0.25, 0.25));
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 1);
  EXPECT_NE(gnome_->waitForProbe("BUTTON press 1 480 270", start), "");
  ASSERT_TRUE(gnome_->probe("FILL 00ff00"));
  const FrameSize size = frameSize(1920, 1080);
  const auto green = frameUntil(
      *d, [&](const test::DecodedJpeg& j) { return near(j.at(size.width / 2, size.height / 2), {0, 255, 0}); });
  ASSERT_TRUE(green);
  EXPECT_TRUE(near(green->at(size.width / 2, size.height / 2), {0, 255, 0}));
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 1);
  d->Close();
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 0);
  // Used again after Close, it opens a new session; dropped, it ends it.
  ASSERT_TRUE(d->Frame());
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 1);
  d.reset();
  EXPECT_EQ(remoteDesktopSessions(gnome_->busAddress()), 0);
}

// What the active layout cannot type is dropped by the compositor; the rest of
// the text still arrives.
class WaylandPlainUsTest : public WaylandDesktopTest {
 protected:
  testing::HeadlessGnome::Settings settings() const override { return {.plainUs = true}; }
};

TEST_F(WaylandPlainUsTest, CharactersTheLayoutLacksAreDroppedAndTheRestTyped) {
  auto d = makeWaylandDesktop(options_);
  ASSERT_TRUE(d->Frame());
  const std::size_t start = gnome_->probeLines().size();
  d->Input(testing::textEvent("H\xC3\xA9 w\xC3\xB6rld!"));
  EXPECT_NE(gnome_->waitForProbe("TYPED H wrld!", start), "");
  d->Close();
}

}  // namespace
}  // namespace orvalis
