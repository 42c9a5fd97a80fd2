#pragma once
// Tasks are threads. A TaskGroup starts detached tasks and can wait until all
// of them have returned (tests do; the program at exit does not).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace orvalis {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}

  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    std::thread([state = state_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // release captures before reporting the task as finished
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }).detach();
  }

  void waitAll() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
