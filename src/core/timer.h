#pragma once
// One background thread that runs short callbacks at given times (deadlines of
// scopes, expiry of invitations). Callbacks must not block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace orvalis {

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // Cancels its entry when destroyed or reset, unless it has already fired.
  class Handle {
   public:
    Handle() = default;
    explicit Handle(std::uint64_t id) : id_(id) {}
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
    Handle& operator=(Handle&& other) noexcept;
    ~Handle() { reset(); }
    void reset();
    // Lets the entry run whatever happens to the handle.
    void detach() { id_ = 0; }

   private:
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] static Handle at(Clock::time_point when, std::function<void()> fn);
  [[nodiscard]] static Handle after(Clock::duration delay, std::function<void()> fn) {
    return at(Clock::now() + delay, std::move(fn));
  }
};

}  // namespace orvalis
