#pragma once
// The desktop of a Wayland session: the compositor's remote-desktop session
// with a linked screencast (mutter's own under GNOME, else the desktop
// portals'), frames over PipeWire.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/desktop.h"
#include "platform/wayland/wayland_session.h"

namespace orvalis {

std::unique_ptr<desktop> makeWaylandDesktop(const WaylandOptions& options = {});
// The same on a session the caller keeps too (to prepare it at start-up).
std::unique_ptr<desktop> makeWaylandDesktop(std::shared_ptr<WaylandSession> session);

// At start-up, before anything is served: on the portal path, asks the
// desktop's user to approve sharing, telling the operator on the console,
// and waits for the answer. False, with the reason said, when sharing was not
// approved, and silently when `stop` became readable meanwhile. On mutter's
// path nobody is asked and nothing is said.
bool prepareWaylandDesktop(WaylandSession& session, const std::function<void(std::string_view)>& say, int stop = -1);

// For --check: whether a way into the desktop is on the session bus.
bool waylandDesktopAvailable(const WaylandOptions& options = {});
// For --check: which way serves, and why.
std::string describeWaylandDesktop(const WaylandOptions& options = {});

// The options of this login, from the environment: ORVALIS_WAYLAND_PORTAL=1
// sets mutter's own service aside.
WaylandOptions waylandOptionsFromEnvironment();

}  // namespace orvalis
