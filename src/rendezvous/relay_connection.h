#pragma once
// An open WebSocket connection to the relay, as the sealed signals use it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/scope.h"

namespace orvalis {

// One open WebSocket connection to the relay. Used by one task at a time.
class RelayConnection {
 public:
  struct Message {
    bool binary = true;
    Bytes data;
  };
  virtual ~RelayConnection() = default;
  // Reads one whole message (at most 8,192 bytes). Ending the scope ends the
  // read with its error and closes the connection.
  virtual Result<Message> read(const ScopePtr& scope) = 0;
  // Writes one unfragmented binary message.
  virtual Status write(const ScopePtr& scope, std::span<const std::uint8_t> message) = 0;
  // Drops the connection at once, without the closing handshake. Idempotent.
  virtual void closeNow() = 0;
};

inline constexpr std::size_t kMaxRelayMessage = 8'192;

}  // namespace orvalis
