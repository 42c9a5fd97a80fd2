#include "relay/memory_return.h"

#include <algorithm>
#include <string>
#include <utility>

namespace orvalis::relay {

std::optional<std::size_t> MemoryReturnPolicy::due(std::size_t highest, std::size_t now) {
  peak_ = std::max({peak_, highest, now});
  // Nothing has gone since the last time: nothing was freed to give back.
  if (now >= peak_ || now * 100 > peak_ * belowPercent_) return std::nullopt;
  return std::exchange(peak_, now);
}

MemoryReturn::MemoryReturn(boost::asio::io_context& ioc, std::shared_ptr<ConnectionGate> gate, Log& log,
                           MemoryReturnSettings settings)
    : timer_(ioc), gate_(std::move(gate)), log_(log), settings_(std::move(settings)), policy_(settings_.belowPercent) {}

MemoryReturn::~MemoryReturn() { stop(); }

void MemoryReturn::start() {
  if (!settings_.release || worker_.joinable()) return;
  worker_ = std::thread([this] { work(); });
  waitNext();
}

void MemoryReturn::stop() {
  timer_.cancel();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void MemoryReturn::waitNext() {
  timer_.expires_after(settings_.period);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    look();
    waitNext();
  });
}

void MemoryReturn::look() {
  {
    // The peak goes on counting meanwhile: the gate keeps it until the next look.
    std::lock_guard lock(mutex_);
    if (busy_) return;
  }
  const std::size_t highest = gate_->takeHighest();
  const std::size_t now = gate_->total();
  const auto peak = policy_.due(highest, now);
  if (!peak) return;
  {
    std::lock_guard lock(mutex_);
    busy_ = true;
    due_ = std::to_string(now) + (now == 1 ? " connection" : " connections") + ", from " + std::to_string(*peak) +
           " at the most";
  }
  wake_.notify_one();
}

void MemoryReturn::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || due_; });
    if (stopping_) return;
    const std::string fall = std::move(*due_);
    due_.reset();
    lock.unlock();
    const auto start = std::chrono::steady_clock::now();
    settings_.release();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log_("returned freed memory to the system: " + fall + " (took " + std::to_string(took.count()) + " ms)");
    lock.lock();
    busy_ = false;
  }
}

}  // namespace orvalis::relay
