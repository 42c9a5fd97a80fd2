#include "services.h"

#include "link_viewer.h"
#include "link/peer_warmup.h"
#include "pairing/phrase.h"
#include "link/route.h"
#include "platform/linux/config_root.h"
#include "platform/linux/desktop_choice.h"
#include "platform/linux/host_name.h"
#include "platform/linux/user_seal.h"
#include "platform/wayland/wayland_desktop.h"
#include "platform/x11/x11_desktop.h"

namespace orvalis {

HostServices hostServices() {
  HostServices services;
  services.accept = [](const ScopePtr& scope, std::span<const std::uint8_t> key,
                       const ReadyCallback& ready) -> Result<std::shared_ptr<Viewer>> {
#ifdef ORVALIS_E2E_RELAY_URL
    // The end-to-end tests' build for several relay nodes: their balancer's address.
    static const Route route = [] {
      Route own = rendezvous();
      own.URL = ORVALIS_E2E_RELAY_URL;
      return own;
    }();
#else
    const Route& route = rendezvous();
#endif
    auto link = route.Accept(scope, key, ready);
    if (!link) return fail(link.error());
    return std::make_shared<LinkViewer>(std::move(*link));
  };
  services.newPhrase = [] { return NewPhrase(); };
  services.phraseKey = [](std::string_view phrase) { return PhraseKey(phrase); };
  services.loadStore = [] {
    const auto root = platform::configRoot();
    return load(root, std::make_shared<platform::UserSeal>(platform::sealKeyFile(storeDirectory(root))));
  };
  // A Wayland session is shared through its compositor, an X session through the X server.
  const bool wayland = platform::chooseDesktop(platform::sessionEnvironment()).kind == platform::DesktopKind::wayland;
  const WaylandOptions waylandOptions = waylandOptionsFromEnvironment();
  const auto waylandSession = wayland ? std::make_shared<WaylandSession>(waylandOptions) : nullptr;
  services.makeDesktop = [waylandSession]() -> std::shared_ptr<Desktop> {
    if (waylandSession) return makeWaylandDesktop(waylandSession);
    return makeDesktop();
  };
  if (waylandSession) services.prepareDesktop = [waylandSession](const auto& say, int stop) {
    return prepareWaylandDesktop(*waylandSession, say, stop);
  };
  services.closeDesktop = [](Desktop& screen) { static_cast<desktop&>(screen).Close(); };
  services.checkDesktop = [wayland, waylandOptions] {
    return wayland ? waylandDesktopAvailable(waylandOptions) : desktopAvailable();
  };
  services.describeDesktop = [wayland, waylandOptions] {
    std::string reason = platform::chooseDesktop(platform::sessionEnvironment()).reason;
    if (wayland) reason += "\n" + describeWaylandDesktop(waylandOptions);
    return reason;
  };
  services.hostName = [] { return platform::hostName(); };
  services.warmUp = [] { warmUpPeerLink(); };
  // Build-time overrides for the end-to-end tests' short-timer build only.
#ifdef ORVALIS_INVITE_EXPIRY_MS
  services.timing.invitationLife = std::chrono::milliseconds(ORVALIS_INVITE_EXPIRY_MS);
#endif
#ifdef ORVALIS_RETRY_WAIT_MS
  services.timing.retry = std::chrono::milliseconds(ORVALIS_RETRY_WAIT_MS);
#endif
  return services;
}

}  // namespace orvalis
