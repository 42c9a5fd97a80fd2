#include "relay/connection_gate.h"

#include <algorithm>

namespace orvalis::relay {

ConnectionGate::Decision ConnectionGate::admit(const std::string& group, Clock::time_point now) {
  // Those past the shorter bound go first: their own timers still run to the longer one.
  while (pressed() && now - halfOpen_.begin()->second.since >= limits_.pressedHandshake) shedOldest();
  const auto known = groups_.find(group);
  if (known != groups_.end()) {
    if (known->second.all >= limits_.perAddress) return {.ticket = std::nullopt, .refusal = Refusal::address};
    if (known->second.halfOpen >= limits_.halfOpenPerAddress) return {.ticket = std::nullopt, .refusal = Refusal::halfOpen};
  }
  const std::size_t halfOpenRoom = limits_.total > limits_.reserve ? limits_.total - limits_.reserve : 1;
  if (total() >= limits_.total || halfOpen_.size() >= halfOpenRoom) {
    if (halfOpen_.empty()) return {.ticket = std::nullopt, .refusal = Refusal::full};
    shedOldest();
  }
  const Ticket ticket = next_++;
  halfOpen_.emplace(ticket, HalfOpen{.group = group, .since = now, .shed = {}});
  Group& counts = groups_[group];
  ++counts.all;
  ++counts.halfOpen;
  return {.ticket = ticket, .refusal = {}};
}

void ConnectionGate::onShed(Ticket ticket, Shed shed) {
  const auto it = halfOpen_.find(ticket);
  if (it != halfOpen_.end()) it->second.shed = std::move(shed);
}

void ConnectionGate::upgraded(Ticket ticket) {
  const auto it = halfOpen_.find(ticket);
  if (it == halfOpen_.end()) return;
  --groups_[it->second.group].halfOpen;
  established_.emplace(ticket, std::move(it->second.group));
  halfOpen_.erase(it);
}

void ConnectionGate::release(Ticket ticket) {
  if (const auto it = halfOpen_.find(ticket); it != halfOpen_.end()) {
    leave(it->second.group, true);
    halfOpen_.erase(it);
  } else if (const auto up = established_.find(ticket); up != established_.end()) {
    leave(up->second, false);
    established_.erase(up);
  }
}

std::chrono::milliseconds ConnectionGate::handshakeTimeout() const {
  return pressed() ? std::min(limits_.pressedHandshake, limits_.handshake) : limits_.handshake;
}

void ConnectionGate::shedOldest() {
  const auto oldest = halfOpen_.begin();
  Shed shed = std::move(oldest->second.shed);
  leave(oldest->second.group, true);
  halfOpen_.erase(oldest);
  // Its slot is free from here on: ending it closes its socket at once.
  if (shed) shed();
}

void ConnectionGate::leave(const std::string& group, bool halfOpen) {
  const auto it = groups_.find(group);
  if (it == groups_.end()) return;
  if (halfOpen) --it->second.halfOpen;
  if (--it->second.all == 0) groups_.erase(it);
}

}  // namespace orvalis::relay
