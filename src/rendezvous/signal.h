#pragma once
// An offer or answer on its way through the relay, its JSON form and its
// sealed message.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/scope.h"
#include "rendezvous/relay_connection.h"

namespace orvalis {

enum class SdpType { unset, offer, pranswer, answer, rollback };

struct SessionDescription {
  SdpType type = SdpType::unset;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

struct signal {
  std::array<std::uint8_t, 24> Challenge{};
  SessionDescription Description;
  bool operator==(const signal&) const = default;
};

std::string writeSignalJson(const signal& s);
Result<signal> readSignalJson(std::string_view json);

Status writeSignal(const ScopePtr& scope, RelayConnection& relay, std::span<const std::uint8_t> key,
                   std::string_view label, const signal& s);
Result<signal> readSignal(const ScopePtr& scope, RelayConnection& relay, std::span<const std::uint8_t> key,
                          std::string_view label);

}  // namespace orvalis
