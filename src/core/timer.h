#pragma once
// Background threads that run short callbacks at given times (deadlines of
// scopes, expiry of invitations), one thread per clock. Callbacks must not block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace orvalis {

// The time since boot with suspended time included (CLOCK_BOOTTIME; on Windows
// GetTickCount64). A wait on it ends on time even when the machine slept
// meanwhile; one on std::chrono::steady_clock stops while the machine sleeps.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

namespace detail {
class TimerThread;
}

class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // Cancels its entry when destroyed or reset, unless it has already fired.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& other) noexcept
        : thread_(std::exchange(other.thread_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    Handle& operator=(Handle&& other) noexcept;
    ~Handle() { reset(); }
    void reset();
    // Lets the entry run whatever happens to the handle.
    void detach() { id_ = 0; }

   private:
    friend class Timer;
    Handle(detail::TimerThread* thread, std::uint64_t id) : thread_(thread), id_(id) {}

    detail::TimerThread* thread_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Runs fn once `when` has come on the clock it is measured on.
  [[nodiscard]] static Handle at(Clock::time_point when, std::function<void()> fn);
  [[nodiscard]] static Handle at(BootClock::time_point when, std::function<void()> fn);
  // Runs fn once `delay` has passed on clock C.
  template <class C = Clock>
  [[nodiscard]] static Handle after(typename C::duration delay, std::function<void()> fn) {
    return at(C::now() + delay, std::move(fn));
  }
};

}  // namespace orvalis
