#pragma once
// Cancellation scopes: a tree under a root. Ending a scope ends every scope
// beneath it and wakes every wait that watches one of them. A scope may carry a
// deadline, after which it ends with kDeadlineExceeded.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "core/error.h"
#include "core/timer.h"

namespace orvalis {

class Scope;
using ScopePtr = std::shared_ptr<Scope>;

class Scope : public std::enable_shared_from_this<Scope> {
 public:
  using Clock = std::chrono::steady_clock;

  // Unsubscribes its callback when destroyed. A callback already running (or
  // about to run) may still finish afterwards, so callbacks own what they touch.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<Scope> scope, std::uint64_t id) : scope_(std::move(scope)), id_(id) {}
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::weak_ptr<Scope> scope_;
    std::uint64_t id_ = 0;
  };

  static ScopePtr root();
  ScopePtr child();
  ScopePtr childWithTimeout(Clock::duration timeout);

  // Ends the scope with kCancelled; calling it again has no further effect.
  void cancel() { end(kCancelled); }
  bool ended() const;
  // The reason the scope ended; kCancelled while it has not ended.
  Error error() const;

  // Runs fn once when the scope ends, at once (on this thread) if it already has.
  [[nodiscard]] Subscription onEnd(std::function<void()> fn);

  // Waits until the scope ends.
  void wait() const;
  // Waits until `timeout` has passed (true) or the scope has ended (false).
  bool sleepFor(Clock::duration timeout) const;

  ~Scope();

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Scope() = default;
  void end(const Error& reason);
  void unsubscribe(std::uint64_t id);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool ended_ = false;
  Error reason_ = kCancelled;
  std::uint64_t nextId_ = 1;
  std::list<std::pair<std::uint64_t, std::shared_ptr<std::function<void()>>>> callbacks_;
  ScopePtr parent_;
  Subscription parentLink_;
  Timer::Handle deadline_;
};

}  // namespace orvalis
