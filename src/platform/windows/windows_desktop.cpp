#include "platform/windows/windows_desktop.h"

#include "platform/windows/windows_input.h"
#include "platform/windows/windows_screen.h"

namespace orvalis {

std::unique_ptr<desktop> makeDesktop() {
  return std::make_unique<desktop>(std::make_unique<WindowsScreen>(), std::make_unique<WindowsInput>());
}

}  // namespace orvalis
