#include "platform/linux/desktop_choice.h"

#include <cstdlib>

namespace orvalis::platform {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

SessionEnvironment sessionEnvironment() {
  return {.sessionType = variable("XDG_SESSION_TYPE"),
          .waylandDisplay = variable("WAYLAND_DISPLAY"),
          .display = variable("DISPLAY")};
}

DesktopChoice chooseDesktop(const SessionEnvironment& environment) {
  // The login's own word first: under Wayland, DISPLAY names Xwayland, which
  // sees only X clients; under X, a WAYLAND_DISPLAY left over from elsewhere
  // names no compositor of this screen.
  if (environment.sessionType == "wayland")
    return {DesktopKind::wayland, "Wayland desktop: the session type is wayland."};
  if (environment.sessionType == "x11") return {DesktopKind::x11, "X11 desktop: the session type is x11."};
  if (!environment.waylandDisplay.empty())
    return {DesktopKind::wayland, "Wayland desktop: WAYLAND_DISPLAY is set."};
  if (!environment.display.empty()) return {DesktopKind::x11, "X11 desktop: DISPLAY is set."};
  return {DesktopKind::x11, "X11 desktop: no graphical session found (neither WAYLAND_DISPLAY nor DISPLAY is set)."};
}

}  // namespace orvalis::platform
