#pragma once

namespace orvalis::platform {

// Makes the process DPI-aware (SetProcessDPIAware of user32.dll), so that
// Windows reports screen sizes and takes cursor positions in physical pixels
// for the rest of the run. Its result is ignored; without the procedure,
// nothing happens.
void makeDpiAware();

}  // namespace orvalis::platform
