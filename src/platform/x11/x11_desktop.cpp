#include "platform/x11/x11_desktop.h"

#include "platform/x11/x11_input.h"
#include "platform/x11/x11_screen.h"

namespace orvalis {

std::unique_ptr<desktop> makeDesktop(const X11DesktopOptions& options) {
  auto connection = std::make_shared<X11Connection>(options.display);
  return std::make_unique<desktop>(
      std::make_unique<X11Screen>(connection,
                                  X11ScreenOptions{.sharedMemory = options.sharedMemory, .damage = options.damage}),
      std::make_unique<X11Input>(connection));
}

bool desktopAvailable() { return x11DisplayUsable(); }

}  // namespace orvalis
