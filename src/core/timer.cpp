#include "core/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvalis {
namespace {

struct TimerThread {
  std::mutex mutex;
  std::condition_variable changed;
  // Ordered by time, then by id so that equal times keep their order.
  std::map<std::pair<Timer::Clock::time_point, std::uint64_t>, std::function<void()>> entries;
  std::map<std::uint64_t, Timer::Clock::time_point> whenById;
  std::uint64_t nextId = 1;

  TimerThread() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (entries.empty()) {
        changed.wait(lock);
        continue;
      }
      auto first = entries.begin();
      // A copy: the entry may be erased while the lock is released in the wait.
      const auto when = first->first.first;
      if (Timer::Clock::now() < when) {
        changed.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      whenById.erase(first->first.second);
      entries.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

// Lives for the whole process: its thread may still be waiting at exit.
TimerThread& timerThread() {
  static auto* thread = new TimerThread;
  return *thread;
}

}  // namespace

Timer::Handle Timer::at(Clock::time_point when, std::function<void()> fn) {
  auto& t = timerThread();
  std::lock_guard lock(t.mutex);
  auto id = t.nextId++;
  t.entries.emplace(std::pair{when, id}, std::move(fn));
  t.whenById.emplace(id, when);
  t.changed.notify_one();
  return Handle(id);
}

Timer::Handle& Timer::Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Timer::Handle::reset() {
  if (id_ == 0) return;
  auto& t = timerThread();
  std::lock_guard lock(t.mutex);
  if (auto it = t.whenById.find(id_); it != t.whenById.end()) {
    t.entries.erase(std::pair{it->second, id_});
    t.whenById.erase(it);
  }
  id_ = 0;
}

}  // namespace orvalis
