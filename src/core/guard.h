#pragma once
// Clean-up that runs on every way out of a function. CleanupStack runs its
// steps in reverse order of registration; ScopeExit is a single step that the
// owner may dismiss (for clean-up that must not run on success).
#include <functional>
#include <utility>
#include <vector>

namespace orvalis {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  void dismiss() { armed_ = false; }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
  bool armed_ = true;
};

class CleanupStack {
 public:
  CleanupStack() = default;
  ~CleanupStack() { runAll(); }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void runAll() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace orvalis
