#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/frame.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_screen.h"
#include "support/display_lock.h"
#include "support/input_events.h"
#include "support/jpeg_decode.h"

// Last: Xlib's macros (Status, None, ...) would clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

Event pointerEvent(const char* kind, double x, double y, std::int64_t code = 0) {
  return Event{kind, "", {}, x, y, code, 0, ""};
}
using testing::keyEvent;
using testing::textEvent;

// A window over the whole screen of the display that DISPLAY names, on top,
// reporting pointer and key events to the test.
class X11DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
      const char* require = std::getenv("ORVALIS_TEST_REQUIRE_DISPLAY");
      if (require != nullptr && std::string(require) == "1") GTEST_FAIL() << "DISPLAY is not set";
      GTEST_SKIP() << "no X display (DISPLAY unset)";
    }
    lock_ = std::make_unique<test::DisplayLock>();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "cannot open " << name;
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, width_, height_, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XEvent event;
    do XNextEvent(display_, &event);
    while (event.type != Expose);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  void TearDown() override {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  // Fills a rectangle with the colour 0xRRGGBB, whatever the screen's depth.
  void fill(unsigned long rgb, int x, int y, int w, int h) {
    XColor colour{};
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 257);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 257);
    colour.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
    XAllocColor(display_, DefaultColormap(display_, DefaultScreen(display_)), &colour);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XSetForeground(display_, gc, colour.pixel);
    XFillRectangle(display_, window_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(display_, gc);
  }

  // The button and key events that reach the window within a while. The
  // desktop talks to the server on a connection of its own, so what it sent
  // arrives in its own time.
  std::vector<XEvent> events(std::size_t wanted, std::chrono::milliseconds within = 3s) {
    std::vector<XEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (seen.size() < wanted && std::chrono::steady_clock::now() < deadline) {
      if (XPending(display_) == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == ButtonPress || event.type == ButtonRelease || event.type == KeyPress ||
          event.type == KeyRelease)
        seen.push_back(event);
    }
    return seen;
  }

  // Polls the pointer until `until` holds for its position and button mask, or
  // a while has passed; returns the last state.
  struct PointerState {
    int x = -1, y = -1;
    unsigned mask = 0;
  };
  template <class Until>
  PointerState pointerWhen(Until until) {
    PointerState state;
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    do {
      state.mask = pointerMask(&state.x, &state.y);
      if (until(state)) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return state;
  }

  unsigned pointerMask(int* x = nullptr, int* y = nullptr) {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    if (x != nullptr) *x = rootX;
    if (y != nullptr) *y = rootY;
    return mask;
  }

  std::vector<KeySym> keyboardMap() {
    int minKeycode = 0, maxKeycode = 0, per = 0;
    XDisplayKeycodes(display_, &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &per);
    std::vector<KeySym> all(map, map + (maxKeycode - minKeycode + 1) * per);
    XFree(map);
    return all;
  }

  std::unique_ptr<test::DisplayLock> lock_;
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_ = 0, height_ = 0;
};

TEST_F(X11DesktopTest, FrameShowsTheScreen) {
  // Four quadrants: red, green, blue, white.
  const int halfW = width_ / 2, halfH = height_ / 2;
  fill(0xFF0000, 0, 0, halfW, halfH);
  fill(0x00FF00, halfW, 0, width_ - halfW, halfH);
  fill(0x0000FF, 0, halfH, halfW, height_ - halfH);
  fill(0xFFFFFF, halfW, halfH, width_ - halfW, height_ - halfH);
  XSync(display_, False);
  EXPECT_TRUE(desktopAvailable());

  const FrameSize size = frameSize(width_, height_);
  for (bool sharedMemory : {true, false}) {
    X11DesktopOptions options;
    options.sharedMemory = sharedMemory;
    auto d = makeDesktop(options);
    for (int round = 0; round < 2; ++round) {  // the second reuses what the first made
      const auto frame = d->Frame();
      ASSERT_TRUE(frame) << frame.error().text;
      EXPECT_EQ(d->width(), width_);
      EXPECT_EQ(d->height(), height_);
      const auto decoded = test::decodeJpeg(*frame);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(decoded->width, size.width);
      ASSERT_EQ(decoded->height, size.height);
      struct Case {
        double fx, fy;
        std::array<int, 3> rgb;
      };
      for (const auto& c : {Case{0.25, 0.25, {255, 0, 0}}, Case{0.75, 0.25, {0, 255, 0}},
                            Case{0.25, 0.75, {0, 0, 255}}, Case{0.75, 0.75, {255, 255, 255}}}) {
        const auto got = decoded->at(static_cast<int>(c.fx * size.width), static_cast<int>(c.fy * size.height));
        for (int i = 0; i < 3; ++i)
          EXPECT_NEAR(got[i], c.rgb[i], 12) << "shm " << sharedMemory << " at " << c.fx << "," << c.fy;
      }
    }
    d->Close();
  }
}

// A still screen is not captured again: its frame comes back byte for byte.
// One pixel drawn by another client (in a window above the root) is seen, and
// the new frame is exactly what a desktop that always captures gives.
TEST_F(X11DesktopTest, AStillScreenIsNotCapturedAgainAndOnePixelDrawnIsSeen) {
  fill(0x000000, 0, 0, width_, height_);
  XSync(display_, False);
  auto connection = std::make_shared<X11Connection>();
  auto screen = std::make_unique<X11Screen>(connection);
  const X11Screen& counted = *screen;
  desktop watched(std::move(screen), std::make_unique<X11Input>(connection));
  // A second desktop that captures every time.
  auto alwaysScreen = std::make_shared<X11Connection>();
  desktop capturing(std::make_unique<X11Screen>(alwaysScreen, X11ScreenOptions{.damage = false}),
                    std::make_unique<X11Input>(alwaysScreen));

  const auto first = watched.Frame();
  ASSERT_TRUE(first) << first.error().text;
  const auto second = watched.Frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(counted.captures(), 1u);
  EXPECT_EQ(*second, *capturing.Frame());

  // The output pixel at the middle of the frame samples this screen pixel.
  const FrameSize size = frameSize(width_, height_);
  const int fx = size.width / 2, fy = size.height / 2;
  const int sx = static_cast<int>(static_cast<std::int64_t>(fx) * width_ / size.width);
  const int sy = static_cast<int>(static_cast<std::int64_t>(fy) * height_ / size.height);
  fill(0xFFFFFF, sx, sy, 1, 1);
  XSync(display_, False);
  const auto third = watched.Frame();
  ASSERT_TRUE(third);
  EXPECT_EQ(counted.captures(), 2u);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(*third, *capturing.Frame());
  const auto before = test::decodeJpeg(*first), after = test::decodeJpeg(*third);
  ASSERT_TRUE(before && after);
  // A lone pixel comes out softened by the JPEG, but far brighter than black.
  EXPECT_LT(before->at(fx, fy)[0], 16);
  EXPECT_GT(after->at(fx, fy)[0], 96);

  ASSERT_TRUE(watched.Frame());
  EXPECT_EQ(counted.captures(), 2u);
  watched.Close();
  capturing.Close();
}

TEST_F(X11DesktopTest, SharedMemoryAndPlainCapturesAgree) {
  // 64 stripes; stripe i has red 4i, green 2i, blue 3i.
  for (unsigned i = 0; i < 64; ++i)
    fill((4 * i) << 16 | (2 * i) << 8 | 3 * i, 0, static_cast<int>(i) * height_ / 64, width_, height_ / 64 + 1);
  XSync(display_, False);
  auto connection = std::make_shared<X11Connection>();
  X11Screen shared(connection), plain(connection, {.sharedMemory = false});
  const auto size = shared.size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, width_);
  EXPECT_EQ(size->height, height_);
  const auto a = shared.capture(width_, height_);
  ASSERT_TRUE(a);
  EXPECT_EQ(shared.usedSharedMemory(), XShmQueryExtension(display_) == True);
  const auto b = plain.capture(width_, height_);
  ASSERT_TRUE(b);
  EXPECT_FALSE(plain.usedSharedMemory());
  ASSERT_EQ(a->size(), static_cast<std::size_t>(width_) * height_ * 4);
  ASSERT_EQ(b->size(), a->size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (i % 4 != 3 && (*a)[i] != (*b)[i]) ++differing;
  EXPECT_EQ(differing, 0u);
  // Stripe 32, in memory as blue, green, red.
  const std::size_t mid = static_cast<std::size_t>(height_ / 2 + 2) * width_ * 4;
  EXPECT_NEAR((*a)[mid], 96, 4);  // a 16-bit screen keeps 5 or 6 bits
  EXPECT_NEAR((*a)[mid + 1], 64, 4);
  EXPECT_NEAR((*a)[mid + 2], 128, 4);
  EXPECT_FALSE(shared.capture(0, height_));
  EXPECT_FALSE(shared.capture(width_ + 1, height_));  // larger than the screen
  EXPECT_TRUE(shared.capture(width_, height_));        // and it recovers
}

TEST_F(X11DesktopTest, PointerEventsMoveAndClick) {
  auto d = makeDesktop();
  d->Input(pointerEvent("move", 0.5, 0.5));  // no capture yet: dropped
  ASSERT_TRUE(d->Frame());

  const int px = static_cast<int>(0.25 * (width_ - 1) + 0.5), py = static_cast<int>(0.75 * (height_ - 1) + 0.5);
  d->Input(pointerEvent("move", 0.25, 0.75));
  auto state = pointerWhen([&](const PointerState& s) { return s.x == px && s.y == py; });
  EXPECT_EQ(state.x, px);
  EXPECT_EQ(state.y, py);
  d->Input(pointerEvent("move", 1, 1));
  state = pointerWhen([&](const PointerState& s) { return s.x == width_ - 1 && s.y == height_ - 1; });
  EXPECT_EQ(state.x, width_ - 1);
  EXPECT_EQ(state.y, height_ - 1);

  d->Input(pointerEvent("down", 0.5, 0.5));
  EXPECT_TRUE(pointerWhen([](const PointerState& s) { return s.mask & Button1Mask; }).mask & Button1Mask);
  d->Input(pointerEvent("up", 0.5, 0.5));
  EXPECT_FALSE(pointerWhen([](const PointerState& s) { return !(s.mask & Button1Mask); }).mask & Button1Mask);
  d->Input(pointerEvent("down", 0.5, 0.5));
  EXPECT_TRUE(pointerWhen([](const PointerState& s) { return s.mask & Button1Mask; }).mask & Button1Mask);
  d->Close();
  EXPECT_FALSE(pointerWhen([](const PointerState& s) { return !(s.mask & Button1Mask); }).mask & Button1Mask);
  EXPECT_EQ(events(4).size(), 4u);  // the presses and releases above

  d->Input(pointerEvent("click", 0.1, 0.2));
  d->Input(pointerEvent("right", 0.1, 0.2));
  d->Input(pointerEvent("scroll", 0.1, 0.2, 2));
  d->Input(pointerEvent("scroll", 0.1, 0.2, -1));
  const auto seen = events(10);
  std::vector<std::pair<int, unsigned>> got;
  for (const auto& e : seen) got.emplace_back(e.type, e.xbutton.button);
  const std::vector<std::pair<int, unsigned>> want = {
      {ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 3}, {ButtonRelease, 3}, {ButtonPress, 4}, {ButtonRelease, 4},
      {ButtonPress, 4}, {ButtonRelease, 4}, {ButtonPress, 5}, {ButtonRelease, 5}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(events(1, 300ms).empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].xbutton.x_root, static_cast<int>(0.1 * (width_ - 1) + 0.5));
  EXPECT_EQ(seen[0].xbutton.y_root, static_cast<int>(0.2 * (height_ - 1) + 0.5));
}

TEST_F(X11DesktopTest, KeysAndTextReachTheFocusedWindowAndLeaveTheKeyboardMapAlone) {
  const auto mapBefore = keyboardMap();
  auto d = makeDesktop();
  d->Input(keyEvent(65, 1));  // Control+A
  auto seen = events(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, KeyPress);
  EXPECT_EQ(seen[0].xkey.keycode, XKeysymToKeycode(display_, XK_Control_L));
  EXPECT_EQ(seen[1].type, KeyPress);
  EXPECT_EQ(seen[1].xkey.keycode, XKeysymToKeycode(display_, XK_a));
  EXPECT_TRUE(seen[1].xkey.state & ControlMask);
  EXPECT_EQ(seen[2].type, KeyRelease);
  EXPECT_EQ(seen[3].type, KeyRelease);
  EXPECT_EQ(seen[3].xkey.keycode, XKeysymToKeycode(display_, XK_Control_L));

  d->Input(textEvent("\xC3\xA9\xF0\x9F\x98\x80"));  // é and a character beyond U+FFFF
  seen = events(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].type, KeyPress);
  EXPECT_EQ(seen[1].type, KeyRelease);
  EXPECT_EQ(seen[2].type, KeyPress);
  EXPECT_EQ(seen[3].type, KeyRelease);
  EXPECT_TRUE(events(1, 300ms).empty());
  d->Close();  // keycodes lent to characters are given back here
  EXPECT_EQ(keyboardMap(), mapBefore);
}

TEST(X11Desktop, WithoutADisplayCaptureFailsAndInputIsDropped) {
  X11DesktopOptions options;
  options.display = ":9997";
  auto d = makeDesktop(options);
  EXPECT_EQ(d->Frame(), fail(kCaptureError));
  d->Input(pointerEvent("click", 0.5, 0.5));
  d->Input(textEvent("x"));
  d->Input(keyEvent(65, 15));
  d->Close();
  EXPECT_EQ(d->width(), 0);
  EXPECT_FALSE(x11DisplayUsable(":9997"));
}

}  // namespace
}  // namespace orvalis
