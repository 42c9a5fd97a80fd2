#pragma once
// A bounded queue between tasks. Producers never wait: a push into a full
// queue is refused at once. The consumer waits for an item, the end of a
// scope, or a point in time, whichever comes first.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/scope.h"

namespace orvalis {

enum class WaitEnd { item, scopeEnded, timedOut };

template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Popped {
    WaitEnd end;
    std::optional<T> item;
  };

  explicit BoundedQueue(std::size_t capacity) : state_(std::make_shared<State>()), capacity_(capacity) {}

  // False when the queue is full; the value is then dropped.
  bool tryPush(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->items.size() >= capacity_) return false;
      state_->items.push_back(std::move(value));
    }
    state_->changed.notify_one();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(state_->mutex);
    return takeLocked();
  }

  // Waits for an item until the scope ends or `deadline` passes. A queued item
  // is taken even when the scope has already ended.
  Popped pop(Scope& scope, Clock::time_point deadline = Clock::time_point::max()) {
    auto wake = scope.onEnd([state = state_] {
      { std::lock_guard lock(state->mutex); }
      state->changed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto item = takeLocked()) return {WaitEnd::item, std::move(item)};
      if (scope.ended()) return {WaitEnd::scopeEnded, std::nullopt};
      if (deadline == Clock::time_point::max()) {
        state_->changed.wait(lock);
      } else if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                 state_->items.empty()) {
        return {WaitEnd::timedOut, std::nullopt};
      }
    }
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
  };

  std::optional<T> takeLocked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  std::shared_ptr<State> state_;
  std::size_t capacity_;
};

}  // namespace orvalis
