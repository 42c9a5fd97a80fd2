#include "services.h"

#include "link/peer_warmup.h"
#include "link/route.h"
#include "link_viewer.h"
#include "pairing/phrase.h"
#include "platform/windows/config_root.h"
#include "platform/windows/data_protection.h"
#include "platform/windows/desktop_check.h"
#include "platform/windows/dpi_awareness.h"
#include "platform/windows/host_name.h"
#include "platform/windows/windows_desktop.h"

namespace orvalis {

HostServices hostServices() {
  HostServices services;
  services.accept = [](const ScopePtr& scope, std::span<const std::uint8_t> key,
                       const ReadyCallback& ready) -> Result<std::shared_ptr<Viewer>> {
    auto link = rendezvous().Accept(scope, key, ready);
    if (!link) return fail(link.error());
    return std::make_shared<LinkViewer>(std::move(*link));
  };
  services.newPhrase = [] { return NewPhrase(); };
  services.phraseKey = [](std::string_view phrase) { return PhraseKey(phrase); };
  // The device file is sealed by the user's data-protection service: no key
  // file of ours sits beside it.
  services.loadStore = [] { return load(platform::configRoot(), std::make_shared<platform::Dpapi>()); };
  services.makeDesktop = []() -> std::shared_ptr<Desktop> { return makeDesktop(); };
  services.closeDesktop = [](Desktop& screen) { static_cast<desktop&>(screen).Close(); };
  services.checkDesktop = [] { return platform::desktopAvailable(); };
  services.hostName = [] { return platform::hostName(); };
  services.makeDpiAware = [] { platform::makeDpiAware(); };
  services.warmUp = [] { warmUpPeerLink(); };
  return services;
}

}  // namespace orvalis
