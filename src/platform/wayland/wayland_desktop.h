#pragma once
// The desktop of a Wayland session under GNOME: mutter's remote-desktop
// session with a linked screencast, frames over PipeWire.
#include <memory>

#include "desktop/desktop.h"
#include "platform/wayland/wayland_session.h"

namespace orvalis {

std::unique_ptr<desktop> makeWaylandDesktop(const WaylandOptions& options = {});

// For --check: whether mutter's remote-desktop service is on the session bus.
bool waylandDesktopAvailable(const WaylandOptions& options = {});

}  // namespace orvalis
