#include "core/scope.h"

namespace orvalis {

ScopePtr Scope::root() { return ScopePtr(new Scope); }

ScopePtr Scope::child() {
  ScopePtr c(new Scope);
  c->parent_ = shared_from_this();
  std::weak_ptr<Scope> weak = c;
  c->parentLink_ = onEnd([weak, parent = std::weak_ptr<Scope>(shared_from_this())] {
    auto self = weak.lock();
    auto p = parent.lock();
    if (self && p) self->end(p->error());
  });
  return c;
}

ScopePtr Scope::childWithTimeout(Clock::duration timeout) {
  auto c = child();
  std::weak_ptr<Scope> weak = c;
  c->deadline_ = Timer::after(timeout, [weak] {
    if (auto self = weak.lock()) self->end(kDeadlineExceeded);
  });
  return c;
}

Scope::~Scope() {
  // Order matters: drop the deadline and the parent's callback before the parent.
  deadline_.reset();
  parentLink_.reset();
}

bool Scope::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

Error Scope::error() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void Scope::end(const Error& reason) {
  decltype(callbacks_) callbacks;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    reason_ = reason;
    callbacks.swap(callbacks_);
  }
  changed_.notify_all();
  for (auto& [id, fn] : callbacks) (*fn)();
}

Scope::Subscription Scope::onEnd(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      auto id = nextId_++;
      callbacks_.emplace_back(id, std::move(shared));
      return Subscription(weak_from_this(), id);
    }
  }
  (*shared)();
  return {};
}

void Scope::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.remove_if([id](const auto& entry) { return entry.first == id; });
}

void Scope::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ended_; });
}

bool Scope::sleepFor(Clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, timeout, [this] { return ended_; });
}

Scope::Subscription& Scope::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    scope_ = std::move(other.scope_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Scope::Subscription::reset() {
  if (id_ != 0) {
    if (auto scope = scope_.lock()) scope->unsubscribe(id_);
  }
  scope_.reset();
  id_ = 0;
}

}  // namespace orvalis
