#pragma once
// The secure WebSocket client under the relay connection: TLS verified against
// the system's roots and the URL's host name, an HTTPS proxy from the
// environment, a per-message read limit.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/scope.h"
#include "rendezvous/relay_connection.h"

namespace orvalis {

struct WebSocketRequest {
  std::string url;  // wss://HOST[:PORT]/PATH
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t readLimit = kMaxRelayMessage;
  // A read fails once the server has been silent this long (zero: never).
  std::chrono::milliseconds silenceLimit{0};
};

struct OpenFailure {
  Error error;
  // The HTTP status that the server (or the proxy) answered with; 0 when no
  // HTTP response arrived (name lookup, network, TLS, time-out).
  int httpStatus = 0;
};

// One opening attempt, bounded by `scope` as a whole.
std::expected<std::unique_ptr<RelayConnection>, OpenFailure> openWebSocket(const ScopePtr& scope,
                                                                           const WebSocketRequest& request);

}  // namespace orvalis
