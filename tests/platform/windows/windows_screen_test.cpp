#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/windows_screen.h"

namespace orvalis {
namespace {

// Hands out made-up handles and records every call; one step can be told to
// fail the way GDI does.
class FakeGdi final : public Gdi {
 public:
  enum class Failing { none, metrics, screenDC, memoryDC, bitmap, bits, copy };

  explicit FakeGdi(Failing failing = Failing::none, int width = 4, int height = 3)
      : failing_(failing), width_(width), height_(height) {}

  std::vector<std::string> calls;
  BITMAPINFO info{};
  std::vector<std::uint32_t> pixels;  // the DIB section's memory
  int deletedBitmaps = 0;

  int getSystemMetrics(int index) override {
    calls.push_back("GetSystemMetrics " + std::to_string(index));
    if (failing_ == Failing::metrics) return 0;
    return index == SM_CXSCREEN ? width_ : height_;
  }
  HDC getDC(HWND window) override {
    calls.push_back(window == nullptr ? "GetDC null" : "GetDC window");
    return failing_ == Failing::screenDC ? nullptr : kScreen;
  }
  int releaseDC(HWND window, HDC dc) override {
    calls.push_back(std::string("ReleaseDC ") + (window == nullptr && dc == kScreen ? "screen" : "other"));
    return 1;
  }
  HDC createCompatibleDC(HDC dc) override {
    calls.push_back(std::string("CreateCompatibleDC ") + (dc == kScreen ? "screen" : "other"));
    return failing_ == Failing::memoryDC ? nullptr : kMemory;
  }
  BOOL deleteDC(HDC dc) override {
    calls.push_back(std::string("DeleteDC ") + (dc == kMemory ? "memory" : "other"));
    return TRUE;
  }
  HBITMAP createDIBSection(HDC dc, const BITMAPINFO* bitmapInfo, UINT usage, void** bits, HANDLE section,
                           DWORD offset) override {
    calls.push_back(std::string("CreateDIBSection ") + (dc == kScreen ? "screen" : "other") +
                    (usage == DIB_RGB_COLORS && section == nullptr && offset == 0 ? "" : " odd arguments"));
    info = *bitmapInfo;
    if (failing_ == Failing::bitmap) return nullptr;
    pixels.assign(static_cast<std::size_t>(width_) * height_, 0);
    *bits = failing_ == Failing::bits ? nullptr : pixels.data();
    return kBitmap;
  }
  HGDIOBJ selectObject(HDC dc, HGDIOBJ object) override {
    const bool selecting = object == kBitmap;
    calls.push_back(std::string("SelectObject ") + (dc == kMemory ? "memory " : "other ") +
                    (selecting ? "bitmap" : object == kPrevious ? "previous" : "other"));
    return selecting ? kPrevious : kBitmap;
  }
  BOOL bitBlt(HDC target, int x, int y, int w, int h, HDC source, int sourceX, int sourceY, DWORD rop) override {
    char text[160];
    std::snprintf(text, sizeof text, "BitBlt %s %d,%d %dx%d from %s %d,%d rop %08lx",
                  target == kMemory ? "memory" : "other", x, y, w, h, source == kScreen ? "screen" : "other",
                  sourceX, sourceY, static_cast<unsigned long>(rop));
    calls.push_back(text);
    if (failing_ == Failing::copy) return FALSE;
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0x00102030u + static_cast<std::uint32_t>(i);
    return TRUE;
  }
  BOOL gdiFlush() override {
    calls.push_back("GdiFlush");
    return TRUE;
  }
  BOOL deleteObject(HGDIOBJ object) override {
    calls.push_back(std::string("DeleteObject ") + (object == kBitmap ? "bitmap" : "other"));
    if (object == kBitmap) ++deletedBitmaps;
    return TRUE;
  }

 private:
  static inline const HDC kScreen = reinterpret_cast<HDC>(0x10);
  static inline const HDC kMemory = reinterpret_cast<HDC>(0x20);
  static inline const HBITMAP kBitmap = reinterpret_cast<HBITMAP>(0x30);
  static inline const HGDIOBJ kPrevious = reinterpret_cast<HGDIOBJ>(0x40);
  Failing failing_;
  int width_, height_;
};

using Failing = FakeGdi::Failing;
using Calls = std::vector<std::string>;

const Calls kAcquire{"GetDC null", "CreateCompatibleDC screen", "CreateDIBSection screen", "SelectObject memory bitmap",
                     "BitBlt memory 0,0 4x3 from screen 0,0 rop 40cc0020"};

TEST(WindowsScreen, SizeIsTheScreenMetricsTakenAsUnsigned) {
  struct Case {
    int width, height;
    std::int64_t wantWidth, wantHeight;
  };
  for (const auto& c : {Case{1920, 1080, 1920, 1080}, Case{0, 1080, 0, 1080}, Case{-1, 5, 4294967295, 5}}) {
    auto gdi = std::make_shared<FakeGdi>(Failing::none, c.width, c.height);
    WindowsScreen screen(gdi);
    const auto size = screen.size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.wantWidth);
    EXPECT_EQ(size->height, c.wantHeight);
    EXPECT_EQ(gdi->calls, (Calls{"GetSystemMetrics 0", "GetSystemMetrics 1"}));
  }
}

// A copy that succeeds gives back both contexts at once, in reverse order,
// and keeps the bitmap only while its pixels are the caller's to read.
TEST(WindowsScreen, CaptureCopiesTheScreenIntoATopDownBitmapAndGivesEverythingBack) {
  auto gdi = std::make_shared<FakeGdi>();
  {
    WindowsScreen screen(gdi);
    const auto pixels = screen.capture(4, 3);
    ASSERT_TRUE(pixels) << pixels.error().text;
    Calls want = kAcquire;
    want.insert(want.end(), {"GdiFlush", "SelectObject memory previous", "DeleteDC memory", "ReleaseDC screen"});
    EXPECT_EQ(gdi->calls, want);

    // The 40-byte header of a top-down, uncompressed 32-bit bitmap.
    const BITMAPINFOHEADER& header = gdi->info.bmiHeader;
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 4);
    EXPECT_EQ(header.biHeight, -3);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(header.biSizeImage, 0u);

    // The view is the section's memory itself: 4·w·h bytes.
    ASSERT_EQ(pixels->size(), 4u * 4 * 3);
    EXPECT_EQ(pixels->data(), reinterpret_cast<const std::uint8_t*>(gdi->pixels.data()));
    EXPECT_EQ(gdi->deletedBitmaps, 0);

    gdi->calls.clear();
    ASSERT_TRUE(screen.capture(4, 3));
    EXPECT_EQ(gdi->calls.front(), "DeleteObject bitmap");  // the last capture's, before anything new
    EXPECT_EQ(gdi->deletedBitmaps, 1);
  }
  EXPECT_EQ(gdi->deletedBitmaps, 2);
}

// Every failure in the chain is the capture error, and what was got before it
// is given back in reverse order of getting it.
TEST(WindowsScreen, EachFailedStepGivesBackWhatWasGotInReverseOrder) {
  struct Case {
    Failing failing;
    Calls want;
  };
  const Case cases[] = {
      {Failing::screenDC, {"GetDC null"}},
      {Failing::memoryDC, {"GetDC null", "CreateCompatibleDC screen", "ReleaseDC screen"}},
      {Failing::bitmap,
       {"GetDC null", "CreateCompatibleDC screen", "CreateDIBSection screen", "DeleteDC memory", "ReleaseDC screen"}},
      {Failing::bits,
       {"GetDC null", "CreateCompatibleDC screen", "CreateDIBSection screen", "DeleteObject bitmap", "DeleteDC memory",
        "ReleaseDC screen"}},
      {Failing::copy,
       {"GetDC null", "CreateCompatibleDC screen", "CreateDIBSection screen", "SelectObject memory bitmap",
        "BitBlt memory 0,0 4x3 from screen 0,0 rop 40cc0020", "SelectObject memory previous", "DeleteObject bitmap",
        "DeleteDC memory", "ReleaseDC screen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.back());
    auto gdi = std::make_shared<FakeGdi>(c.failing);
    {
      WindowsScreen screen(gdi);
      const auto pixels = screen.capture(4, 3);
      ASSERT_FALSE(pixels);
      EXPECT_EQ(pixels.error(), kCaptureError);
      EXPECT_EQ(gdi->calls, c.want);
      gdi->calls.clear();
    }
    EXPECT_EQ(gdi->calls, Calls{});  // nothing left over for the destructor
  }
}

TEST(WindowsScreen, ASizeOutsideTheRangeAsksForNoDeviceContext) {
  for (const auto& [w, h] : {std::pair{0, 3}, std::pair{4, 0}, std::pair{8193, 3}, std::pair{4, 8193}}) {
    auto gdi = std::make_shared<FakeGdi>();
    WindowsScreen screen(gdi);
    const auto pixels = screen.capture(w, h);
    ASSERT_FALSE(pixels);
    EXPECT_EQ(pixels.error(), kCaptureError);
    EXPECT_EQ(gdi->calls, Calls{}) << w << "x" << h;
  }
}

}  // namespace
}  // namespace orvalis
