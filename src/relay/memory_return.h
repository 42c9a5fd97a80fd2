#pragma once
// Handing freed memory back to the system once load has fallen. The
// allocator keeps what a burst of connections and their queues freed (a few
// blocks still in use hold whole heaps resident), so that a relay which
// served thousands of rooms would otherwise stay at that size while idle.
// Giving it back walks every heap under its lock and hands the pages back
// one free block at a time (0.1 to 0.8 s after 2,000 rooms, on a busy
// machine): it is done now and then, only when the connections open have
// fallen well below their peak since the last time, never per connection or
// per message, and on a thread of its own, so that no I/O thread waits for
// more than its own heap's share.
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/connection_gate.h"
#include "relay/log.h"
#include "relay/server.h"

namespace orvalis::relay {

// When to give freed memory back, from the connections counted at each look.
class MemoryReturnPolicy {
 public:
  explicit MemoryReturnPolicy(unsigned belowPercent) : belowPercent_(belowPercent) {}
  // `highest`: the most connections open at once since the last look; `now`:
  // those open now. When memory is to go back now, the peak they fell from
  // (and the peak starts again from `now`).
  std::optional<std::size_t> due(std::size_t highest, std::size_t now);

 private:
  unsigned belowPercent_;
  std::size_t peak_ = 0;  // since memory last went back
};

// Looks at the gate's count every period on one io_context, and when the
// policy says so has its thread give memory back, with a line in the log.
class MemoryReturn {
 public:
  MemoryReturn(boost::asio::io_context& ioc, std::shared_ptr<ConnectionGate> gate, Log& log,
               MemoryReturnSettings settings);
  // Waits for a return under way.
  ~MemoryReturn();
  void start();
  void stop();

  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

 private:
  void waitNext();
  void look();  // on the io_context's thread
  void work();  // on the thread of its own

  boost::asio::steady_timer timer_;
  std::shared_ptr<ConnectionGate> gate_;
  Log& log_;
  MemoryReturnSettings settings_;
  MemoryReturnPolicy policy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> due_;  // what the log says of the fall that makes the next return due
  bool busy_ = false;               // a return is due or under way: the looks wait
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace orvalis::relay
