#include "platform/wayland/wayland_desktop.h"

#include "platform/wayland/wayland_input.h"
#include "platform/wayland/wayland_screen.h"

namespace orvalis {

std::unique_ptr<desktop> makeWaylandDesktop(const WaylandOptions& options) {
  auto session = std::make_shared<WaylandSession>(options);
  return std::make_unique<desktop>(std::make_unique<WaylandScreen>(session), std::make_unique<WaylandInput>(session));
}

bool waylandDesktopAvailable(const WaylandOptions& options) { return mutterRemoteDesktopOffered(options.busAddress); }

}  // namespace orvalis
