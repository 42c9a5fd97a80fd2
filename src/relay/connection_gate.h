#pragma once
// Admission of new connections by the relay's bounds, apart from the network
// code so that it can be driven with made-up times. A connection is half-open
// from its accept until its WebSocket upgrade (TLS, then the request), and
// established after it. Half-open connections cost a client nothing but a
// TCP handshake, so they are held to tighter bounds than established ones:
//  - fewer per client address;
//  - never more than the total less a reserve, which only established
//    connections use, so that rooms and hosts with a token keep getting in;
//  - when the slots they may use are all taken, the oldest half-open
//    connection is shed to admit the new one (a client that completes its
//    handshake in time gets through, a silent one is the first to go);
//  - under pressure (many half-open at once) the bound on their handshake
//    time drops, and those past the shorter bound are shed as others come.
// Safe to call from any thread: one lock, taken once per connection event.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvalis::relay {

struct GateLimits {
  std::size_t total = 4'096;        // connections in all
  std::size_t perAddress = 64;      // connections of one client address group
  std::size_t halfOpenPerAddress = 8;  // of those, not yet upgraded
  std::size_t reserve = 1'024;      // slots that only established connections use
  std::size_t pressure = 1'024;     // more half-open connections than this: under pressure
  std::chrono::milliseconds handshake{10'000};        // the handshake bound
  std::chrono::milliseconds pressedHandshake{2'000};  // the handshake bound under pressure
};

// Why a connection was turned away or ended before its request.
enum class Refusal {
  address,   // as many connections from its address as allowed
  halfOpen,  // as many unfinished handshakes from its address as allowed
  full,      // every slot taken by established connections
};

class ConnectionGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;
  // Ends a half-open connection that is shed; called from within admit().
  using Shed = std::function<void()>;

  explicit ConnectionGate(const GateLimits& limits) : limits_(limits) {}

  struct Decision {
    std::optional<Ticket> ticket;  // admitted, as this half-open connection
    Refusal refusal{};             // otherwise, why not
  };
  // Admits a new connection from `group` at `now`, shedding older half-open
  // connections where the bounds call for it.
  Decision admit(const std::string& group, Clock::time_point now);
  // How the admitted connection is ended when it is shed.
  void onShed(Ticket ticket, Shed shed);
  // The connection is being upgraded (its answer goes out next): false when
  // it has been shed meanwhile, and must end.
  bool upgraded(Ticket ticket);
  // The connection is gone (nothing happens for one that was shed).
  void release(Ticket ticket);

  // The handshake bound for a connection admitted now.
  std::chrono::milliseconds handshakeTimeout() const;
  bool pressed() const {
    std::lock_guard lock(mutex_);
    return pressedLocked();
  }

  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return totalLocked();
  }
  std::size_t halfOpen() const {
    std::lock_guard lock(mutex_);
    return halfOpen_.size();
  }
  // The most connections open at once since the last call (or the start);
  // counted from those open now for the next.
  std::size_t takeHighest() {
    std::lock_guard lock(mutex_);
    return std::exchange(highest_, totalLocked());
  }

 private:
  struct HalfOpen {
    std::string group;
    Clock::time_point since;
    Shed shed;
  };
  struct Group {
    std::size_t all = 0;
    std::size_t halfOpen = 0;
  };

  bool pressedLocked() const { return halfOpen_.size() > limits_.pressure; }
  std::size_t totalLocked() const { return halfOpen_.size() + established_.size(); }
  Decision decide(const std::string& group, Clock::time_point now, std::vector<Shed>& shed);
  // Takes the oldest half-open connection out; returns how to end it.
  Shed shedOldest();
  void leave(const std::string& group, bool halfOpen);

  GateLimits limits_;
  mutable std::mutex mutex_;
  Ticket next_ = 0;
  std::map<Ticket, HalfOpen> halfOpen_;  // in the order of their arrival
  std::unordered_map<Ticket, std::string> established_;
  std::unordered_map<std::string, Group> groups_;
  std::size_t highest_ = 0;  // connections open at once, since takeHighest()
};

}  // namespace orvalis::relay
