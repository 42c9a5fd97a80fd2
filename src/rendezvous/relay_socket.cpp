#include "pc/route.h"

#include "pc/keys.h"
#include "pc/websocket.h"

namespace pc {

const Route& rendezvous() {
  static const Route route{.URL = ORVALIS_RELAY_URL, .STUN = true, .STUNHost = ORVALIS_STUN_HOST};
  return route;
}

std::string roomToken(std::span<const std::uint8_t> key) { return hexLower(derive(key, "room")); }

Result<std::unique_ptr<RelayConnection>> Route::socket(const ScopePtr& scope, std::span<const std::uint8_t> key,
                                                       std::string_view role) const {
  if (key.size() != 32) return fail("missing key");
  const WebSocketRequest request{
      .url = URL,
      .headers = {{"Authorization", "Bearer " + roomToken(key)}, {"X-Orvalis-Role", std::string(role)}},
      .readLimit = kMaxRelayMessage,
  };
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets its own bound; it does not limit the open connection.
    auto bounded = scope->childWithTimeout(timing.socketAttempt);
    auto opened = openWebSocket(bounded, request);
    bounded->cancel();
    if (opened) return std::move(*opened);
    // No HTTP answer at all, or a server error, is worth one immediate retry.
    const int status = opened.error().httpStatus;
    const bool transient = status == 0 || status >= 500;
    if (attempt == 2 || scope->ended() || !transient) return fail(std::move(opened.error().error));
  }
}

}  // namespace pc
