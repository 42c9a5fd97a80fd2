#include "platform/wayland/wayland_route.h"

#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_session.h"

namespace orvalis {

WaylandRouteChoice chooseWaylandRoute(const std::string& busAddress, bool portalOnly) {
  if (!portalOnly && mutterRemoteDesktopOffered(busAddress))
    return {WaylandRoute::mutter,
            "Served through GNOME's remote desktop service (mutter's, on the session bus): nobody is asked."};
  if (const std::uint32_t version = remoteDesktopPortalVersion(busAddress); version > 0)
    return {WaylandRoute::portal,
            "Served through the desktop's remote desktop portal (version " + std::to_string(version) + "), " +
                (portalOnly ? "mutter's own service set aside (ORVALIS_WAYLAND_PORTAL=1)"
                            : "as mutter's own service is not there") +
                ": the desktop asks for approval once at start-up."};
  return {WaylandRoute::none,
          "No way to share this Wayland desktop: neither GNOME's remote desktop service nor a remote desktop portal "
          "with pointer, keyboard and screen casting is on the session bus."};
}

}  // namespace orvalis
