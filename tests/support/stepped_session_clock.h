#pragma once
// A session clock that stands still while the session works and moves only
// when a test advances it, or when the session would wait with nothing
// queued: then it jumps to the end of that wait at once. A session on it sees
// the same ticks and deadlines however busy the machine is, and minutes of its
// time pass in an instant. Events a test sets at given times run on the
// session's task, in the wait that reaches them, as a viewer would act then.
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "link/session_clock.h"

namespace orvalis::testing {

class SteppedSessionClock : public SessionClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(time_point::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Runs `action` once the clock reaches `when`; events at one time run in the
  // order they were set.
  void at(time_point when, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    events_.emplace(when, std::move(action));
  }

  BoundedQueue<Bytes>::Popped pop(BoundedQueue<Bytes>& queue, Scope& scope, time_point deadline) override {
    for (;;) {
      if (auto item = queue.tryPop()) return {WaitEnd::item, std::move(item)};
      if (scope.ended()) return {WaitEnd::scopeEnded, std::nullopt};
      std::unique_lock lock(mutex_);
      if (events_.empty() || events_.begin()->first > deadline) {
        now_ = std::max(now_, deadline);
        return {WaitEnd::timedOut, std::nullopt};
      }
      auto event = events_.extract(events_.begin());
      now_ = std::max(now_, event.key());
      lock.unlock();
      event.mapped()();
    }
  }

 private:
  std::mutex mutex_;
  // Any fixed start will do; away from zero so that times before it exist.
  time_point now_ = time_point{} + std::chrono::hours(1);
  std::multimap<time_point, std::function<void()>> events_;
};

}  // namespace orvalis::testing
