#pragma once

namespace orvalis::platform {

// For --check: whether user32.dll of the system directory has GetDC and then
// SendInput. Neither is called.
bool desktopAvailable();

}  // namespace orvalis::platform
