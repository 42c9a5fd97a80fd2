#pragma once
// An in-memory relay connection for tests: reads hand out the queued messages
// in order (then an error), writes are recorded.
#include <deque>
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "link/route.h"

namespace orvalis::testing {

class MemoryRelay : public RelayConnection {
 public:
  void deliver(Bytes data, bool binary = true) {
    std::lock_guard lock(mutex_);
    incoming_.push_back({binary, std::move(data)});
  }
  Result<Message> read(const ScopePtr& scope) override {
    std::lock_guard lock(mutex_);
    if (scope->ended()) return fail(scope->error());
    if (closed_ || incoming_.empty()) return fail("relay closed");
    auto message = std::move(incoming_.front());
    incoming_.pop_front();
    return message;
  }
  Status write(const ScopePtr& scope, std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (scope->ended()) return fail(scope->error());
    if (closed_) return fail("relay closed");
    written_.emplace_back(message.begin(), message.end());
    return {};
  }
  void closeNow() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<Bytes> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Message> incoming_;
  std::vector<Bytes> written_;
  bool closed_ = false;
};

}  // namespace orvalis::testing
