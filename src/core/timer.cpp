#include "core/timer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace orvalis {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

std::int64_t nanosecondsOn(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * kNanosecondsPerSecond + now.tv_nsec;
}

template <class Duration>
std::int64_t nanoseconds(Duration sinceEpoch) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
}

}  // namespace

BootClock::time_point BootClock::now() noexcept { return time_point(duration(nanosecondsOn(CLOCK_BOOTTIME))); }

namespace detail {

// Sleeps on a timer descriptor of its clock, armed for the earliest entry, so
// that the wait is measured on that clock whatever the machine does meanwhile.
class TimerThread {
 public:
  explicit TimerThread(clockid_t clock) : clock_(clock), fd_(::timerfd_create(clock, TFD_CLOEXEC)) {
    // Like a thread that cannot be started, a process without timers cannot go on.
    if (fd_ < 0) std::abort();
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
      // Returns at the armed time, or at an earlier one that add() armed meanwhile.
      std::uint64_t expirations = 0;
      while (::read(fd_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
      }
    }
  }

  // Both with the lock held, so that the arming for the earliest entry wins.
  void arm(std::int64_t when) {
    // A zero time would disarm; a time already past fires at once.
    when = std::max<std::int64_t>(when, 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(when / kNanosecondsPerSecond);
    spec.it_value.tv_nsec = static_cast<long>(when % kNanosecondsPerSecond);
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }
  void disarm() {
    itimerspec spec{};
    ::timerfd_settime(fd_, 0, &spec, nullptr);
  }

  const clockid_t clock_;
  const int fd_;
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
  // steady_clock is CLOCK_MONOTONIC on Linux, so its time points go in as they are.
  static auto* thread = new detail::TimerThread(CLOCK_MONOTONIC);
  return *thread;
}
detail::TimerThread& bootThread() {
  static auto* thread = new detail::TimerThread(CLOCK_BOOTTIME);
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
