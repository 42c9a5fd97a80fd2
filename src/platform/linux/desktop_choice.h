#pragma once
// Which desktop backend serves a Linux login, and why: a Wayland session is
// driven through its compositor, an X session through the X server.
#include <string>

namespace orvalis::platform {

enum class DesktopKind { x11, wayland };

struct DesktopChoice {
  DesktopKind kind = DesktopKind::x11;
  std::string reason;  // one sentence for --check
};

struct SessionEnvironment {
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string display;         // DISPLAY
};

SessionEnvironment sessionEnvironment();
DesktopChoice chooseDesktop(const SessionEnvironment& environment);

}  // namespace orvalis::platform
