#include "rendezvous/relay_socket.h"

#include "pairing/keys.h"
#include "rendezvous/websocket.h"

namespace orvalis {

std::string roomToken(std::span<const std::uint8_t> key) { return hexLower(derive(key, "room")); }

Result<std::unique_ptr<RelayConnection>> openRelaySocket(const ScopePtr& scope, std::string_view url,
                                                         const RelaySocketLimits& limits,
                                                         std::span<const std::uint8_t> key, std::string_view role) {
  if (key.size() != 32) return fail("missing key");
  const WebSocketRequest request{
      .url = std::string(url),
      .headers = {{"Authorization", "Bearer " + roomToken(key)}, {"X-Orvalis-Role", std::string(role)}},
      .readLimit = kMaxRelayMessage,
      .silenceLimit = limits.silence,
  };
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets its own bound; it does not limit the open connection.
    auto bounded = scope->childWithTimeout(limits.attempt);
    auto opened = openWebSocket(bounded, request);
    bounded->cancel();
    if (opened) return std::move(*opened);
    // No HTTP answer at all, or a server error, is worth one immediate retry.
    const int status = opened.error().httpStatus;
    const bool transient = status == 0 || status >= 500;
    if (attempt == 2 || scope->ended() || !transient) return fail(std::move(opened.error().error));
  }
}

}  // namespace orvalis
