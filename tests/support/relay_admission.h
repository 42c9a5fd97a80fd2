#pragma once
// What a test client shows the relay to join a room: the room's token from its
// key, and its role. Two keys of two rooms that tests use throughout.
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "rendezvous/relay_socket.h"

namespace orvalis::testing {

inline const Bytes kKeyA(32, 0xa1);
inline const Bytes kKeyB(32, 0xb2);

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Headers headersFor(const Bytes& key, const std::string& role) {
  return {{"Authorization", "Bearer " + roomToken(key)}, {"X-Orvalis-Role", role}};
}

}  // namespace orvalis::testing
