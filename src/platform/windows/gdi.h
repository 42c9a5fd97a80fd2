#pragma once
// The user32 and GDI procedures that a screen capture calls, behind an
// interface so that tests can fail any step and see what is given back.
#include <windows.h>

#include <memory>

namespace orvalis {

class Gdi {
 public:
  virtual ~Gdi() = default;
  virtual int getSystemMetrics(int index) = 0;
  virtual HDC getDC(HWND window) = 0;
  virtual int releaseDC(HWND window, HDC dc) = 0;
  virtual HDC createCompatibleDC(HDC dc) = 0;
  virtual BOOL deleteDC(HDC dc) = 0;
  virtual HBITMAP createDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                   DWORD offset) = 0;
  virtual HGDIOBJ selectObject(HDC dc, HGDIOBJ object) = 0;
  virtual BOOL bitBlt(HDC target, int x, int y, int w, int h, HDC source, int sourceX, int sourceY, DWORD rop) = 0;
  virtual BOOL gdiFlush() = 0;
  virtual BOOL deleteObject(HGDIOBJ object) = 0;
};

// The system's procedures, from user32.dll and gdi32.dll of the system
// directory: GetSystemMetrics looked up once per process, the others at each
// call. A procedure that cannot be found fails as the call itself would
// (a null handle, zero).
std::shared_ptr<Gdi> systemGdi();

}  // namespace orvalis
