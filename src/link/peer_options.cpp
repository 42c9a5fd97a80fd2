// The STUN server of a peer connection, as the stack takes it.
#include <netdb.h>
#include <sys/socket.h>

#include "core/guard.h"
#include "link/peer_connection.h"

namespace orvalis {

PeerOptions peerOptions(bool stun, const std::string& stunHost) {
  if (!stun || stunHost.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(stunHost.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  ScopeExit freeFound([found] { freeaddrinfo(found); });
  const addrinfo* chosen = found;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
  }
  char address[NI_MAXHOST];
  if (getnameinfo(chosen->ai_addr, chosen->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  std::string url = "stun://";
  if (chosen->ai_family == AF_INET6) {
    url.append("[").append(address).append("]");
  } else {
    url.append(address);
  }
  url.append(":").append(std::to_string(kStunPort));
  return {url};
}

}  // namespace orvalis
