#pragma once
// The desktop of this platform: the X display that DISPLAY names, captured and
// driven through one Xlib connection opened on first use.
#include <memory>
#include <string>

#include "desktop/desktop.h"

namespace orvalis {

struct X11DesktopOptions {
  std::string display;       // empty: the one DISPLAY names
  bool sharedMemory = true;  // false: plain image requests only
  bool damage = true;        // false: capture for every frame, changed screen or not
};

std::unique_ptr<desktop> makeDesktop(const X11DesktopOptions& options = {});

// For --check: whether a display opens and offers input injection (XTEST).
bool desktopAvailable();

}  // namespace orvalis
