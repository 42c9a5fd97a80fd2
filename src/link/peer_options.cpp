// The STUN server of a peer connection, as the stack takes it.
#include "core/host_lookup.h"
#include "link/peer_connection.h"

namespace orvalis {

Result<PeerOptions> peerOptions(const ScopePtr& scope, bool stun, const std::string& stunHost) {
  if (!stun || stunHost.empty()) return PeerOptions{};
  auto addresses = lookUpHost(scope, stunHost);
  if (!addresses) {
    if (scope->ended()) return fail(scope->error());
    return PeerOptions{};
  }
  const HostAddress* chosen = &addresses->front();
  for (const auto& address : *addresses) {
    if (!address.ipv6) {
      chosen = &address;
      break;
    }
  }
  const std::string host = chosen->ipv6 ? "[" + chosen->numeric + "]" : chosen->numeric;
  return PeerOptions{"stun://" + host + ":" + std::to_string(kStunPort)};
}

}  // namespace orvalis
