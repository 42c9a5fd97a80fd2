#pragma once
// Which way into a Wayland desktop serves, and why: mutter's own
// remote-desktop service where GNOME offers it (nobody is asked), else the
// desktop portals' RemoteDesktop and ScreenCast (the user approves on the
// desktop once per run).
#include <string>

namespace orvalis {

enum class WaylandRoute { none, mutter, portal };

struct WaylandRouteChoice {
  WaylandRoute route = WaylandRoute::none;
  std::string reason;  // one sentence for --check
};

// portalOnly sets mutter's service aside even where it is offered.
WaylandRouteChoice chooseWaylandRoute(const std::string& busAddress, bool portalOnly);

}  // namespace orvalis
