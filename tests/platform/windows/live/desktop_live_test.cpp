// The Windows desktop on a real screen: GDI capture of a painted window, and
// input injected into it. Under Wine the screen is the X display's.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>

#include "desktop/frame.h"
#include "desktop/input.h"
#include "platform/windows/dpi_awareness.h"
#include "platform/windows/windows_input.h"
#include "platform/windows/windows_screen.h"
#include "support/jpeg_decode.h"
#include "test_window.h"

namespace orvalis {
namespace {

using test::TestWindow;

std::array<int, 3> rgbOf(std::uint32_t rgb) {
  return {static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
}

// The centre of quadrant i, as fractions of the screen.
constexpr std::array<std::array<double, 2>, 4> kCentres{{{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}};

class WindowsDesktopLive : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::makeDpiAware();
    window_ = std::make_unique<TestWindow>();
    ASSERT_TRUE(window_->ready()) << "the test window was not shown";
  }
  std::unique_ptr<TestWindow> window_;
};

TEST_F(WindowsDesktopLive, CaptureShowsThePaintedScreenTopDownAndItsFrameDecodesToIt) {
  WindowsScreen screen;
  const auto size = screen.size();
  ASSERT_TRUE(size);
  ASSERT_EQ(size->width, window_->width());
  ASSERT_EQ(size->height, window_->height());
  const std::int64_t w = size->width, h = size->height;

  const auto pixels = screen.capture(w, h);
  ASSERT_TRUE(pixels) << pixels.error().text;
  ASSERT_EQ(pixels->size(), static_cast<std::size_t>(4 * w * h));
  for (int i = 0; i < 4; ++i) {
    const auto x = static_cast<std::int64_t>(kCentres[i][0] * w), y = static_cast<std::int64_t>(kCentres[i][1] * h);
    const std::uint8_t* pixel = pixels->data() + 4 * (y * w + x);
    const auto want = rgbOf(TestWindow::kQuadrants[i]);
    // Blue, green, red in memory; a 24-bit screen keeps every colour exactly.
    EXPECT_EQ((std::array<int, 3>{pixel[2], pixel[1], pixel[0]}), want) << "quadrant " << i;
  }

  FrameEncoder encoder;
  const auto frame = encoder.bgra(*pixels, w, h);
  ASSERT_TRUE(frame) << frame.error().text;
  const auto decoded = test::decodeJpeg(*frame);
  ASSERT_TRUE(decoded);
  const FrameSize frameSz = frameSize(w, h);
  EXPECT_EQ(decoded->width, frameSz.width);
  EXPECT_EQ(decoded->height, frameSz.height);
  for (int i = 0; i < 4; ++i) {
    const auto got = decoded->at(static_cast<int>(kCentres[i][0] * decoded->width),
                                 static_cast<int>(kCentres[i][1] * decoded->height));
    const auto want = rgbOf(TestWindow::kQuadrants[i]);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 12) << "quadrant " << i << " channel " << c;
  }
}

TEST_F(WindowsDesktopLive, CursorClicksKeysAndTextReachTheWindow) {
  auto& seen = window_->messages;
  WindowsInput sink;
  const int x = window_->width() / 4 + 3, y = window_->height() / 3 + 1;
  sink.setCursorPos(x, y);
  POINT cursor{};
  ASSERT_TRUE(GetCursorPos(&cursor));
  EXPECT_EQ(cursor.x, x);
  EXPECT_EQ(cursor.y, y);

  // A click lands where the cursor was put.
  sink.sendInput(mouseRecord(kMouseLeftDown));
  sink.sendInput(mouseRecord(kMouseLeftUp));
  ASSERT_TRUE(window_->pumpUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].id, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(static_cast<short>(LOWORD(seen[0].l)), x);
  EXPECT_EQ(static_cast<short>(HIWORD(seen[0].l)), y);
  EXPECT_EQ(seen[1].id, static_cast<UINT>(WM_LBUTTONUP));
  seen.clear();

  // Shift + A, a plain A, then text with a two-byte character, a surrogate
  // pair and a tab, which is typed as a character.
  sendKey(sink, 65, 2);
  sendKey(sink, 65, 0);
  sendText(sink, "\xC3\xA9\xF0\x9F\x98\x80\t");
  const std::vector<WPARAM> wantChars{u'A', u'a', 0xE9, 0xD83D, 0xDE00, u'\t'};
  std::vector<WPARAM> chars;
  ASSERT_TRUE(window_->pumpUntil([&] {
    chars.clear();
    for (const auto& m : seen)
      if (m.id == WM_CHAR) chars.push_back(m.w);
    return chars.size() >= wantChars.size();
  })) << chars.size() << " characters";
  EXPECT_EQ(chars, wantChars);
  seen.clear();

  // A button still held when input ends is let go.
  sink.sendInput(mouseRecord(kMouseLeftDown));
  sink.close();
  ASSERT_TRUE(window_->pumpUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].id, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_EQ(seen[1].id, static_cast<UINT>(WM_LBUTTONUP));
}

}  // namespace
}  // namespace orvalis
