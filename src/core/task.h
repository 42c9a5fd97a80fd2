#pragma once
// Tasks are threads. A TaskGroup starts tasks and can wait until all of them
// have returned (tests do; the program at exit does not). A finished task's
// thread is joined by the next spawn or wait, so that waitAll returns only once
// every thread has ended, and a process that exits right after it has no
// thread of the group still on its way out.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvalis {

class TaskGroup {
 public:
  TaskGroup() : state_(std::make_shared<State>()) {}

  void spawn(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(state_->mutex);
      finished.swap(state_->finished);
      const std::uint64_t id = state_->nextId++;
      // The task's own lock waits until its thread is on the live list.
      state_->live.emplace(id, std::thread([state = state_, id, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;  // release captures before reporting the task as finished
        std::lock_guard lock(state->mutex);
        auto self = state->live.extract(id);
        state->finished.push_back(std::move(self.mapped()));
        if (state->live.empty()) state->idle.notify_all();
      }));
    }
    for (auto& thread : finished) thread.join();
  }

  void waitAll() {
    std::vector<std::thread> finished;
    {
      std::unique_lock lock(state_->mutex);
      state_->idle.wait(lock, [this] { return state_->live.empty(); });
      finished.swap(state_->finished);
    }
    for (auto& thread : finished) thread.join();
  }

  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->live.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::thread> live;
    std::vector<std::thread> finished;  // ended, or about to: joined by the next spawn or wait

    // The last owner may be a task of the group itself, whose own thread is
    // then among the finished: nobody is left to join them.
    ~State() {
      for (auto& thread : finished) thread.detach();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvalis
