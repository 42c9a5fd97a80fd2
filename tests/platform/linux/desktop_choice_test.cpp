#include <gtest/gtest.h>

#include "platform/linux/desktop_choice.h"

namespace orvalis::platform {
namespace {

TEST(DesktopChoiceTest, TheSessionTypeDecidesThenWhichDisplayIsNamed) {
  struct Case {
    SessionEnvironment environment;
    DesktopKind kind;
    const char* reason;
  } cases[] = {
      // Under GNOME on Wayland, DISPLAY names Xwayland too: the Wayland desktop serves.
      {{"wayland", "wayland-0", ":0"}, DesktopKind::wayland, "the session type is wayland"},
      {{"wayland", "", ""}, DesktopKind::wayland, "the session type is wayland"},
      // An X login with a WAYLAND_DISPLAY from elsewhere stays on X.
      {{"x11", "wayland-0", ":0"}, DesktopKind::x11, "the session type is x11"},
      {{"", "wayland-1", ":1"}, DesktopKind::wayland, "WAYLAND_DISPLAY is set"},
      {{"tty", "wayland-1", ""}, DesktopKind::wayland, "WAYLAND_DISPLAY is set"},
      {{"", "", ":1"}, DesktopKind::x11, "DISPLAY is set"},
      {{"tty", "", ""}, DesktopKind::x11, "no graphical session found"},
  };
  for (const auto& c : cases) {
    const auto choice = chooseDesktop(c.environment);
    EXPECT_EQ(choice.kind, c.kind) << c.environment.sessionType << "/" << c.environment.waylandDisplay;
    EXPECT_NE(choice.reason.find(c.reason), std::string::npos) << choice.reason;
    EXPECT_TRUE(choice.reason.starts_with(c.kind == DesktopKind::wayland ? "Wayland desktop" : "X11 desktop"))
        << choice.reason;
  }
}

}  // namespace
}  // namespace orvalis::platform
