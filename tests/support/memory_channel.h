#pragma once
// An in-memory data channel for tests: records what the host sends and can
// refuse sends or be closed like a real channel.
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "link/channel.h"

namespace orvalis::testing {

class MemoryChannel : public Channel {
 public:
  Status send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("channel closed");
    sent_.emplace_back(message.begin(), message.end());
    return {};
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++closeCalls_;
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  int closeCalls() const {
    std::lock_guard lock(mutex_);
    return closeCalls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes> sent_;
  bool closed_ = false;
  int closeCalls_ = 0;
};

}  // namespace orvalis::testing
