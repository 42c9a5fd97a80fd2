#include "link/route.h"

#include "rendezvous/relay_socket.h"

namespace orvalis {

const Route& rendezvous() {
  static const Route route{.URL = ORVALIS_RELAY_URL, .STUN = true, .STUNHost = ORVALIS_STUN_HOST};
  return route;
}

Result<std::unique_ptr<RelayConnection>> Route::socket(const ScopePtr& scope, std::span<const std::uint8_t> key,
                                                       std::string_view role) const {
  return openRelaySocket(scope, URL, {.attempt = timing.socketAttempt, .silence = timing.relaySilence}, key, role);
}

}  // namespace orvalis
