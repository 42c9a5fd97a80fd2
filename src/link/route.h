#pragma once
// How to reach the relay, and the operations that go through it: opening the
// relay connection (socket) and turning a viewer's offer into an open link
// (Accept, connect).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/scope.h"
#include "pc/link.h"

namespace pc {

struct signal;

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

// Bounds of the relay and peer set-up; tests shorten them.
struct RouteTiming {
  std::chrono::milliseconds socketAttempt{7'000};
  std::chrono::milliseconds connectLimit{25'000};
};

struct Route {
  std::string URL;
  bool STUN = true;
  // The STUN server's host name (port 3478), used when STUN is set.
  std::string STUNHost;
  RouteTiming timing = {};
  SessionTiming session = {};

  Result<std::unique_ptr<RelayConnection>> socket(const ScopePtr& scope, std::span<const std::uint8_t> key,
                                                  std::string_view role) const;
  Result<std::shared_ptr<Link>> connect(const ScopePtr& scope, RelayConnection& relay,
                                        std::span<const std::uint8_t> key, const signal& offer) const;
  Result<std::shared_ptr<Link>> Accept(const ScopePtr& scope, std::span<const std::uint8_t> key,
                                       const std::function<void(bool)>& ready) const;
};

// The program's one route, from the build-time settings.
const Route& rendezvous();

// The 64-character lower-case hex room token of a key.
std::string roomToken(std::span<const std::uint8_t> key);

}  // namespace pc
