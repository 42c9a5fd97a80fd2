#include "platform/wayland/wayland_desktop.h"

#include <cstdlib>
#include <string_view>

#include "platform/wayland/portal_session.h"
#include "platform/wayland/wayland_input.h"
#include "platform/wayland/wayland_screen.h"

namespace orvalis {

std::unique_ptr<desktop> makeWaylandDesktop(const WaylandOptions& options) {
  return makeWaylandDesktop(std::make_shared<WaylandSession>(options));
}

std::unique_ptr<desktop> makeWaylandDesktop(std::shared_ptr<WaylandSession> session) {
  auto screen = std::make_unique<WaylandScreen>(session);
  return std::make_unique<desktop>(std::move(screen), std::make_unique<WaylandInput>(std::move(session)));
}

bool prepareWaylandDesktop(WaylandSession& session, const std::function<void(std::string_view)>& say, int stop) {
  const auto prepared = session.prepare(stop, [&say] {
    say("Approve screen sharing on this computer's desktop: a dialog asks there. Allow remote control too, "
        "then share. Waiting for the answer...");
  });
  if (prepared) return true;
  if (prepared.error() == kSharingStopped) return false;
  if (prepared.error() == kSharingUnanswered)
    say("No answer came on the desktop. Start Orvalis again to share this screen.");
  else if (prepared.error() == kControlRefused)
    say("Remote control was not allowed on the desktop. Start Orvalis again and allow it to share this screen.");
  else if (prepared.error() == kSharingRefused)
    say("Screen sharing was refused on the desktop. Start Orvalis again to share this screen.");
  else
    say("The desktop could not start screen sharing. Start Orvalis again to share this screen.");
  return false;
}

bool waylandDesktopAvailable(const WaylandOptions& options) {
  return chooseWaylandRoute(options.busAddress, options.portalOnly).route != WaylandRoute::none;
}

std::string describeWaylandDesktop(const WaylandOptions& options) {
  return chooseWaylandRoute(options.busAddress, options.portalOnly).reason;
}

WaylandOptions waylandOptionsFromEnvironment() {
  const char* portal = std::getenv("ORVALIS_WAYLAND_PORTAL");
  WaylandOptions options;
  options.portalOnly = portal != nullptr && std::string_view(portal) == "1";
  return options;
}

}  // namespace orvalis
