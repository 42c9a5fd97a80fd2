#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "desktop/desktop.h"
#include "support/jpeg_decode.h"
#include "support/recording_sink.h"

namespace orvalis {
namespace {

using test::cursorAt;
using test::sent;
using test::SinkStep;

// A screen of a settable size whose copy can be made to fail.
struct ScreenScript {
  std::int64_t width = 1920, height = 1080;
  bool sizeFails = false, copyFails = false;
  bool untouched = false;  // what the screen says when asked whether it changed
  std::uint8_t shade = 0x80;
  int captures = 0;
};

class FakeScreen final : public Screen {
 public:
  explicit FakeScreen(ScreenScript& script) : script_(script) {}
  Result<ScreenSize> size() override {
    if (script_.sizeFails) return fail("no screen");
    return ScreenSize{script_.width, script_.height};
  }
  Result<std::span<const std::uint8_t>> capture(std::int64_t w, std::int64_t h) override {
    ++script_.captures;
    if (script_.copyFails) return fail("copy failed");
    pixels_.assign(static_cast<std::size_t>(w * h * 4), script_.shade);
    return std::span<const std::uint8_t>(pixels_);
  }
  bool unchanged() override { return script_.untouched; }

 private:
  ScreenScript& script_;
  std::vector<std::uint8_t> pixels_;
};

class DesktopTest : public ::testing::Test {
 protected:
  ScreenScript screen;
  std::vector<SinkStep> steps;
  desktop d{std::make_unique<FakeScreen>(screen), std::make_unique<test::RecordingSink>(steps)};

  void capture() {
    ASSERT_TRUE(d.Frame());
    steps.clear();
  }
  void pointer(const char* kind, double x, double y, std::int64_t code = 0) {
    Event event;
    event.Kind = kind, event.X = x, event.Y = y, event.Code = code;
    d.Input(event);
  }
};

TEST_F(DesktopTest, FrameRecordsTheScreenSizeOnlyAfterASuccessfulCopy) {
  EXPECT_EQ(d.width(), 0);
  screen.copyFails = true;
  EXPECT_EQ(d.Frame(), fail(kCaptureError));
  EXPECT_EQ(d.width(), 0);
  EXPECT_EQ(d.height(), 0);

  screen.copyFails = false;
  const auto frame = d.Frame();
  ASSERT_TRUE(frame);
  const auto decoded = test::decodeJpeg(*frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1600);
  EXPECT_EQ(decoded->height, 900);
  EXPECT_EQ(d.width(), 1920);
  EXPECT_EQ(d.height(), 1080);

  screen.width = 1280, screen.height = 720, screen.copyFails = true;
  EXPECT_EQ(d.Frame(), fail(kCaptureError));
  EXPECT_EQ(d.width(), 1920);
  EXPECT_EQ(d.height(), 1080);
}

// The last frame comes back without a capture only while the screen says it is
// untouched, keeps its size, and the last capture succeeded.
TEST_F(DesktopTest, AnUntouchedScreenGivesTheLastFrameAgainWithoutACapture) {
  struct Case {
    const char* name;
    void (*between)(ScreenScript&);
    bool captures;
  };
  const Case cases[] = {
      {"untouched", [](ScreenScript& s) { s.untouched = true; }, false},
      {"drawn on", [](ScreenScript& s) { s.untouched = false, s.shade = 0x20; }, true},
      {"resized", [](ScreenScript& s) { s.untouched = true, s.width = 1280, s.height = 720; }, true},
  };
  for (const auto& c : cases) {
    ScreenScript script;
    std::vector<SinkStep> none;
    desktop fresh{std::make_unique<FakeScreen>(script), std::make_unique<test::RecordingSink>(none)};
    const auto first = fresh.Frame();
    ASSERT_TRUE(first);
    c.between(script);
    const auto second = fresh.Frame();
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ(script.captures, c.captures ? 2 : 1) << c.name;
    EXPECT_EQ(*second == *first, !c.captures) << c.name;
    EXPECT_EQ(fresh.width(), script.width) << c.name;
  }

  // A failed capture leaves no frame to give again.
  ScreenScript script;
  std::vector<SinkStep> none;
  desktop fresh{std::make_unique<FakeScreen>(script), std::make_unique<test::RecordingSink>(none)};
  ASSERT_TRUE(fresh.Frame());
  script.copyFails = true;
  EXPECT_EQ(fresh.Frame(), fail(kCaptureError));
  script.untouched = true;
  EXPECT_EQ(fresh.Frame(), fail(kCaptureError));
  EXPECT_EQ(script.captures, 3);
}

TEST_F(DesktopTest, ScreenSizeOutOfRangeFailsBeforeAnyCopy) {
  struct Case {
    std::int64_t w, h;
  };
  for (const auto& c : {Case{0, 1080}, Case{1920, 0}, Case{8193, 1080}, Case{1920, 8193}, Case{-1, 1080}}) {
    screen.width = c.w, screen.height = c.h;
    EXPECT_EQ(d.Frame(), fail(kCaptureError)) << c.w << "x" << c.h;
  }
  screen.width = 1920, screen.height = 1080, screen.sizeFails = true;
  EXPECT_EQ(d.Frame(), fail(kCaptureError));
  EXPECT_EQ(screen.captures, 0);
  EXPECT_EQ(d.width(), 0);
}

TEST_F(DesktopTest, PointerEventsWaitForTheFirstCaptureButKeysAndTextDoNot) {
  for (const char* kind : {"move", "down", "up", "click", "right", "scroll"}) pointer(kind, 0.5, 0.5, 1);
  EXPECT_TRUE(steps.empty());
  EXPECT_FALSE(d.held());

  d.Input(Event{"key", "", {}, 0, 0, 65, 0, ""});
  d.Input(Event{"text", "", {}, 0, 0, 0, 0, "a"});
  EXPECT_EQ(steps.size(), 4u);
}

TEST_F(DesktopTest, PointerPositionsMapOntoTheCapturedScreen) {
  capture();
  struct Case {
    double x, y;
    std::int32_t px, py;
  };
  for (const auto& c : {Case{0, 0, 0, 0}, Case{1, 1, 1919, 1079}, Case{0.5, 0.5, 960, 540}, Case{0.25, 1, 480, 1079}}) {
    steps.clear();
    pointer("move", c.x, c.y);
    EXPECT_EQ(steps, (std::vector<SinkStep>{cursorAt(c.px, c.py)})) << c.x << "," << c.y;
  }
  steps.clear();
  for (double bad : {1.0000001, -0.0001, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    pointer("move", bad, 0.5);
    pointer("click", 0.5, bad);
  }
  EXPECT_TRUE(steps.empty());
}

TEST_F(DesktopTest, ButtonsAndWheelActWhereTheCursorWasPut) {
  capture();
  const auto at = cursorAt(960, 540);
  struct Case {
    const char* kind;
    std::int64_t code;
    std::vector<SinkStep> want;
  };
  const Case cases[] = {
      {"click", 0, {at, sent(mouseRecord(kMouseLeftDown)), sent(mouseRecord(kMouseLeftUp))}},
      {"right", 0, {at, sent(mouseRecord(kMouseRightDown)), sent(mouseRecord(kMouseRightUp))}},
      {"scroll", 12, {at, sent(mouseRecord(kMouseWheel, 1440))}},
      {"scroll", -12, {at, sent(mouseRecord(kMouseWheel, -1440))}},
      {"scroll", 0, {at, sent(mouseRecord(kMouseWheel, 0))}},
      {"scroll", 13, {at}},
      {"scroll", -13, {at}},
      {"up", 0, {at}},  // nothing held
      {"Move", 0, {}},
      {"release", 0, {}},
  };
  for (const auto& c : cases) {
    steps.clear();
    pointer(c.kind, 0.5, 0.5, c.code);
    EXPECT_EQ(steps, c.want) << c.kind << " " << c.code;
    EXPECT_FALSE(d.held());
  }
}

TEST_F(DesktopTest, HeldButtonIsLetGoOnceByUpReleaseOrClose) {
  capture();
  pointer("down", 0, 0);
  pointer("down", 1, 1);  // a second press, still held
  EXPECT_TRUE(d.held());
  EXPECT_EQ(steps, (std::vector<SinkStep>{cursorAt(0, 0), sent(mouseRecord(kMouseLeftDown)), cursorAt(1919, 1079),
                                          sent(mouseRecord(kMouseLeftDown))}));
  steps.clear();
  pointer("up", 1.0000001, 0.5);  // dropped: the button stays down
  pointer("click", 0.5, 0.5);
  EXPECT_TRUE(d.held());
  steps.clear();

  pointer("up", 0, 0);
  EXPECT_EQ(steps, (std::vector<SinkStep>{cursorAt(0, 0), sent(mouseRecord(kMouseLeftUp))}));
  EXPECT_FALSE(d.held());
  steps.clear();
  d.Release();
  EXPECT_TRUE(steps.empty());

  pointer("down", 0, 0);
  steps.clear();
  d.Release();
  EXPECT_EQ(steps, (std::vector<SinkStep>{sent(mouseRecord(kMouseLeftUp))}));
  pointer("down", 0, 0);
  steps.clear();
  d.Close();
  EXPECT_EQ(steps, (std::vector<SinkStep>{sent(mouseRecord(kMouseLeftUp))}));
  EXPECT_FALSE(d.held());
  d.Close();
  EXPECT_EQ(steps.size(), 1u);
}

}  // namespace
}  // namespace orvalis
