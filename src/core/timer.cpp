#include "core/timer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace orvalis {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

#ifdef _WIN32

enum class ClockId { monotonic, boot };

std::int64_t nanosecondsOn(ClockId clock) {
  if (clock == ClockId::monotonic) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Milliseconds since boot, time asleep included (in steps of 10 to 16 ms).
  return static_cast<std::int64_t>(::GetTickCount64()) * 1'000'000;
}
constexpr ClockId kMonotonic = ClockId::monotonic;
constexpr ClockId kBoot = ClockId::boot;

// Windows has no waitable timer on the boot clock, so the wait is made in
// steps of at most a second and the clock read after each: a time that
// passed while the machine slept is seen within a second of waking.
class ClockWakeup {
 public:
  explicit ClockWakeup(ClockId clock) : clock_(clock) {}

  void arm(std::int64_t when) {
    std::lock_guard lock(mutex_);
    armed_ = when;
    ++changes_;
    changed_.notify_one();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_.reset();
    ++changes_;
    changed_.notify_one();
  }
  // Returns at the armed time, or once arm() or disarm() changed it after the
  // wait began.
  void wait() {
    std::unique_lock lock(mutex_);
    const auto seen = changes_;
    while (changes_ == seen) {
      std::chrono::nanoseconds step = std::chrono::seconds(1);
      if (armed_) {
        const auto left = *armed_ - nanosecondsOn(clock_);
        if (left <= 0) break;
        step = std::min(step, std::chrono::nanoseconds(left));
      }
      changed_.wait_for(lock, step);
    }
  }

 private:
  const ClockId clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> armed_;
  std::uint64_t changes_ = 0;
};

#else

using ClockId = clockid_t;

std::int64_t nanosecondsOn(ClockId clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}
constexpr ClockId kMonotonic = CLOCK_MONOTONIC;
constexpr ClockId kBoot = CLOCK_BOOTTIME;

// A timer descriptor of the clock, so that the wait is measured on that clock
// whatever the machine does meanwhile.
class ClockWakeup {
 public:
  explicit ClockWakeup(ClockId clock) : fd_(::timerfd_create(clock, TFD_CLOEXEC)) {
    // Like a thread that cannot be started, a process without timers cannot go on.
    if (fd_ < 0) std::abort();
  }

  void arm(std::int64_t when) {
    // A zero time would disarm; a time already past fires at once.
    when = std::max<std::int64_t>(when, 1);
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(when / kNanosecondsPerSecond);
    at.it_value.tv_nsec = static_cast<long>(when % kNanosecondsPerSecond);
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &at, nullptr);
  }
  void disarm() {
    itimerspec at{};
    ::timerfd_settime(fd_, 0, &at, nullptr);
  }
  // Returns at the armed time, or at an earlier one armed meanwhile.
  void wait() {
    std::uint64_t expirations = 0;
    while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

 private:
  const int fd_;
};

#endif

template <class Duration>
std::int64_t nanoseconds(Duration sinceEpoch) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
}

}  // namespace

BootClock::time_point BootClock::now() noexcept { return time_point(duration(nanosecondsOn(kBoot))); }

namespace detail {

// Sleeps on a wake-up of its clock, armed for the earliest entry.
class TimerThread {
 public:
  explicit TimerThread(ClockId clock) : clock_(clock), wakeup_(clock) {
    std::thread([this] { run(); }).detach();
  }

  // `when`: nanoseconds on the thread's clock.
  std::uint64_t add(std::int64_t when, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const auto id = nextId_++;
    const auto entry = entries_.emplace(std::pair{when, id}, std::move(fn)).first;
    whenById_.emplace(id, when);
    if (entry == entries_.begin()) arm(when);
    return id;
  }

  // The wait armed for the entry, if any, then wakes the thread for nothing.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = whenById_.find(id); it != whenById_.end()) {
      entries_.erase(std::pair{it->second, id});
      whenById_.erase(it);
    }
  }

 private:
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The clock is read afresh for each entry: a callback may take a while.
        while (!entries_.empty() && entries_.begin()->first.first <= nanosecondsOn(clock_)) {
          auto first = entries_.begin();
          auto fn = std::move(first->second);
          whenById_.erase(first->first.second);
          entries_.erase(first);
          lock.unlock();
          fn();
          lock.lock();
        }
        if (entries_.empty()) {
          disarm();
        } else {
          arm(entries_.begin()->first.first);
        }
      }
      wakeup_.wait();
    }
  }

  // Both with the lock held, so that the arming for the earliest entry wins.
  void arm(std::int64_t when) { wakeup_.arm(when); }
  void disarm() { wakeup_.disarm(); }

  const ClockId clock_;
  ClockWakeup wakeup_;
  std::mutex mutex_;
  // Ordered by time, then by id so that equal times keep their order.
  std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> entries_;
  std::map<std::uint64_t, std::int64_t> whenById_;
  std::uint64_t nextId_ = 1;
};

}  // namespace detail

namespace {

// Each lives for the whole process: its thread may still be waiting at exit.
detail::TimerThread& monotonicThread() {
  // The monotonic clock is steady_clock's, so its time points go in as they are.
  static auto* thread = new detail::TimerThread(kMonotonic);
  return *thread;
}
detail::TimerThread& bootThread() {
  static auto* thread = new detail::TimerThread(kBoot);
  return *thread;
}

}  // namespace

Timer::Handle Timer::at(Clock::time_point when, std::function<void()> fn) {
  auto& thread = monotonicThread();
  return Handle(&thread, thread.add(nanoseconds(when.time_since_epoch()), std::move(fn)));
}

Timer::Handle Timer::at(BootClock::time_point when, std::function<void()> fn) {
  auto& thread = bootThread();
  return Handle(&thread, thread.add(nanoseconds(when.time_since_epoch()), std::move(fn)));
}

Timer::Handle& Timer::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    thread_ = std::exchange(other.thread_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Timer::Handle::reset() {
  if (id_ != 0) thread_->cancel(id_);
  id_ = 0;
}

}  // namespace orvalis
