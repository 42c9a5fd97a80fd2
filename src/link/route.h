#pragma once
// How to reach the relay, and the operations that go through it: opening the
// relay connection (socket) and turning a viewer's offer into an open link
// (Accept, connect). The relay connection itself is the rendezvous folder's.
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
#include "link/link.h"
#include "link/peer_connection.h"
#include "rendezvous/relay_connection.h"

namespace orvalis {

struct signal;

// Bounds of the relay and peer set-up; tests shorten them.
struct RouteTiming {
  std::chrono::milliseconds socketAttempt{7'000};
  std::chrono::milliseconds connectLimit{25'000};
  // The relay pings every connection that has been idle for 30 s. A read that
  // hears nothing from it for three such intervals takes it for gone; the host
  // pings it too, at half this bound, so a relay that stopped pinging but still
  // answers keeps the wait going.
  std::chrono::milliseconds relaySilence{90'000};
  // Gathering for the answer: see PeerOptions.
  std::chrono::milliseconds gatherSettle = kGatherSettle;
  std::chrono::milliseconds stunRetransmission{0};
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

}  // namespace orvalis
