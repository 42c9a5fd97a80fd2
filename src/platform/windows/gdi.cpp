#include "platform/windows/gdi.h"

#include "platform/windows/system_library.h"

namespace orvalis {
namespace {

using platform::gdi32;
using platform::user32;

// Calls the procedure `name` of `library` with `args`, or returns `failed`
// when it is missing. decltype of the declaration in windows.h gives the exact
// signature without importing the procedure.
#define ORVALIS_CALL(library, name, failed, ...)                    \
  do {                                                              \
    auto* procedure = library().procedure<decltype(::name)>(#name); \
    return procedure == nullptr ? (failed) : procedure(__VA_ARGS__); \
  } while (false)

class SystemGdi final : public Gdi {
 public:
  int getSystemMetrics(int index) override {
    static auto* const procedure = user32().procedure<decltype(::GetSystemMetrics)>("GetSystemMetrics");
    return procedure == nullptr ? 0 : procedure(index);
  }
  HDC getDC(HWND window) override { ORVALIS_CALL(user32, GetDC, nullptr, window); }
  int releaseDC(HWND window, HDC dc) override { ORVALIS_CALL(user32, ReleaseDC, 0, window, dc); }
  HDC createCompatibleDC(HDC dc) override { ORVALIS_CALL(gdi32, CreateCompatibleDC, nullptr, dc); }
  BOOL deleteDC(HDC dc) override { ORVALIS_CALL(gdi32, DeleteDC, FALSE, dc); }
  HBITMAP createDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                           DWORD offset) override {
    ORVALIS_CALL(gdi32, CreateDIBSection, nullptr, dc, info, usage, bits, section, offset);
  }
  HGDIOBJ selectObject(HDC dc, HGDIOBJ object) override { ORVALIS_CALL(gdi32, SelectObject, nullptr, dc, object); }
  BOOL bitBlt(HDC target, int x, int y, int w, int h, HDC source, int sourceX, int sourceY, DWORD rop) override {
    ORVALIS_CALL(gdi32, BitBlt, FALSE, target, x, y, w, h, source, sourceX, sourceY, rop);
  }
  BOOL gdiFlush() override { ORVALIS_CALL(gdi32, GdiFlush, FALSE); }
  BOOL deleteObject(HGDIOBJ object) override { ORVALIS_CALL(gdi32, DeleteObject, FALSE, object); }
};

#undef ORVALIS_CALL

}  // namespace

std::shared_ptr<Gdi> systemGdi() {
  static const auto gdi = std::make_shared<SystemGdi>();
  return gdi;
}

}  // namespace orvalis
