#pragma once
// Opening the relay connection of one room: the room token of a key, the role
// header, and one immediate retry of a transient failure.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/scope.h"
#include "rendezvous/relay_connection.h"

namespace orvalis {

// The 64-character lower-case hex room token of a key.
std::string roomToken(std::span<const std::uint8_t> key);

struct RelaySocketLimits {
  // Each opening attempt; the open connection is not bounded by it.
  std::chrono::milliseconds attempt;
  // A read that hears nothing from the relay this long (no message, no ping,
  // no answer to a ping of ours, sent at half of it) fails.
  std::chrono::milliseconds silence;
};

// Opens the relay connection at `url` for the room of `key` in `role`.
Result<std::unique_ptr<RelayConnection>> openRelaySocket(const ScopePtr& scope, std::string_view url,
                                                         const RelaySocketLimits& limits,
                                                         std::span<const std::uint8_t> key, std::string_view role);

}  // namespace orvalis
