#pragma once
// The desktop of this platform: the primary screen captured through GDI and
// the viewer's input injected with SetCursorPos and SendInput.
#include <memory>

#include "desktop/desktop.h"

namespace orvalis {

std::unique_ptr<desktop> makeDesktop();

}  // namespace orvalis
