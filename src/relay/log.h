#pragma once
// The relay's event log: one stamped line per event on an output (standard
// output), from any of the relay's threads. No thread of the relay ever waits for whoever reads that output:
// lines wait in a bounded buffer and go out as the output takes them. When the
// buffer is full, lines are dropped and counted, and the count is logged once
// there is room again. Lines about events that a client causes at will go
// through a LogThrottle: a few a minute, and a summary of the rest.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/log_throttle.h"

namespace orvalis::relay {

// Bytes a client sent, as they may go into a line: anything but visible ASCII
// (control characters, spaces, bytes of other scripts, direction overrides,
// invalid UTF-8) as %XX, so that a line reads as the relay wrote it.
std::string printable(std::string_view bytes);

class Log {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  // `fd` stays open and keeps its flags; the log writes through a descriptor
  // of its own where the output is a pipe, a terminal or a socket.
  Log(boost::asio::io_context& ioc, int fd, std::size_t capacity = kDefaultCapacity);
  // Writes what the output takes at once of what is still buffered.
  ~Log();

  void operator()(std::string_view line);
  // A line about an event of `kind` that a client can cause at will: logged
  // when it is the first of its kind in the throttle's period, else counted.
  void throttled(std::string_view kind, std::string_view line);

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

 private:
  void write(std::string_view line);  // with the lock held
  bool append(std::string_view line);
  void flush();
  void waitUntilWritable();
  void summarizeLater();

  // Taken by every entry point, and by the completions of the waits below,
  // which run on the thread of the io_context the log was made with.
  std::mutex mutex_;
  int fd_;
  bool isSocket_ = false;
  // Set where the output can be full, to wait until it takes more.
  std::unique_ptr<boost::asio::posix::stream_descriptor> waitable_;
  std::size_t capacity_;
  std::string pending_;
  std::size_t dropped_ = 0;
  bool waiting_ = false;
  bool broken_ = false;  // the reader has gone: nothing more is written
  LogThrottle throttle_;
  boost::asio::steady_timer summaries_;  // looks for a due summary now and then
  bool summarizing_ = false;
};

}  // namespace orvalis::relay
