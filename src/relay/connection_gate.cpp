#include "relay/connection_gate.h"

#include <algorithm>

namespace orvalis::relay {

ConnectionGate::Decision ConnectionGate::admit(const std::string& group, Clock::time_point now) {
  // The shed connections are ended once the lock is let go: ending one may
  // release its ticket.
  std::vector<Shed> shed;
  const Decision decision = decide(group, now, shed);
  for (const auto& end : shed)
    if (end) end();
  return decision;
}

ConnectionGate::Decision ConnectionGate::decide(const std::string& group, Clock::time_point now, std::vector<Shed>& shed) {
  std::lock_guard lock(mutex_);
  // Those past the shorter bound go first: their own timers still run to the longer one.
  while (pressedLocked() && now - halfOpen_.begin()->second.since >= limits_.pressedHandshake) shed.push_back(shedOldest());
  const auto known = groups_.find(group);
  if (known != groups_.end()) {
    if (known->second.all >= limits_.perAddress) return {.ticket = std::nullopt, .refusal = Refusal::address};
    if (known->second.halfOpen >= limits_.halfOpenPerAddress) return {.ticket = std::nullopt, .refusal = Refusal::halfOpen};
  }
  const std::size_t halfOpenRoom = limits_.total > limits_.reserve ? limits_.total - limits_.reserve : 1;
  if (totalLocked() >= limits_.total || halfOpen_.size() >= halfOpenRoom) {
    if (halfOpen_.empty()) return {.ticket = std::nullopt, .refusal = Refusal::full};
    shed.push_back(shedOldest());
  }
  const Ticket ticket = next_++;
  halfOpen_.emplace(ticket, HalfOpen{.group = group, .since = now, .shed = {}});
  Group& counts = groups_[group];
  ++counts.all;
  ++counts.halfOpen;
  highest_ = std::max(highest_, totalLocked());
  return {.ticket = ticket, .refusal = {}};
}

void ConnectionGate::onShed(Ticket ticket, Shed shed) {
  std::lock_guard lock(mutex_);
  const auto it = halfOpen_.find(ticket);
  if (it != halfOpen_.end()) it->second.shed = std::move(shed);
}

bool ConnectionGate::upgraded(Ticket ticket) {
  std::lock_guard lock(mutex_);
  const auto it = halfOpen_.find(ticket);
  if (it == halfOpen_.end()) return established_.contains(ticket);
  --groups_[it->second.group].halfOpen;
  established_.emplace(ticket, std::move(it->second.group));
  halfOpen_.erase(it);
  return true;
}

void ConnectionGate::release(Ticket ticket) {
  std::lock_guard lock(mutex_);
  if (const auto it = halfOpen_.find(ticket); it != halfOpen_.end()) {
    leave(it->second.group, true);
    halfOpen_.erase(it);
  } else if (const auto up = established_.find(ticket); up != established_.end()) {
    leave(up->second, false);
    established_.erase(up);
  }
}

std::chrono::milliseconds ConnectionGate::handshakeTimeout() const {
  std::lock_guard lock(mutex_);
  return pressedLocked() ? std::min(limits_.pressedHandshake, limits_.handshake) : limits_.handshake;
}

ConnectionGate::Shed ConnectionGate::shedOldest() {
  const auto oldest = halfOpen_.begin();
  Shed shed = std::move(oldest->second.shed);
  leave(oldest->second.group, true);
  halfOpen_.erase(oldest);
  // Its slot is free from here on: ending it closes its socket.
  return shed;
}

void ConnectionGate::leave(const std::string& group, bool halfOpen) {
  const auto it = groups_.find(group);
  if (it == groups_.end()) return;
  if (halfOpen) --it->second.halfOpen;
  if (--it->second.all == 0) groups_.erase(it);
}

}  // namespace orvalis::relay
