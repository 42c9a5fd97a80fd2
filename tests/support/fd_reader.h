#pragma once
// Collects everything that arrives on a descriptor (the read end of a pipe or
// a pseudo-terminal's master side) on a thread of its own, so tests can wait
// for a line to appear and then look at the whole text.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvalis::testing {

class FdReader {
 public:
  // Reads `fd` until it ends or the reader goes; does not close it.
  explicit FdReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~FdReader() { finish(); }

  // Stops the thread, then takes what is still on its way: output written to a
  // pseudo-terminal reaches the master side a moment later.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    thread_.join();
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Waits (up to a generous limit, so a fault fails instead of hanging) until
  // `part` has appeared `count` times; returns whether it did.
  bool waitFor(std::string_view part, int count = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return occurrences(part) >= count; });
  }
  int count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return occurrences(part);
  }

  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

 private:
  int occurrences(std::string_view part) const {
    int n = 0;
    for (auto pos = text_.find(part); pos != std::string::npos; pos = text_.find(part, pos + part.size())) ++n;
    return n;
  }

  void run() {
    char buffer[4096];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvalis::testing
