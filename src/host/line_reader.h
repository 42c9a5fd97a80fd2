#pragma once
// Reads the console's input one line at a time.
#include <cstddef>
#include <optional>
#include <string>

#include "core/line_buffer.h"

namespace orvalis {

class LineReader {
 public:
  // The most bytes of one line held at once, its line end included.
  static constexpr std::size_t kMaxLine = LineBuffer::kMaxLine;

  // `stopFd`, when given, becomes readable when the run is asked to end (a
  // signal); reading then ends as at the end of input, even mid-line.
  explicit LineReader(int fd, int stopFd = -1) : fd_(fd), stopFd_(stopFd) {}

  // The next line without its line feed and without a carriage return just
  // before it; a last line without a line feed still counts. nullopt once
  // reading has ended: end of input, a read error, a line too long to hold, or
  // a stop request.
  std::optional<std::string> next();

 private:
  enum class Wait { input, stop, failed };
  // Waits until the input has something to read (or has ended) or a stop is
  // requested. A descriptor left non-blocking by another program is waited on
  // here rather than taken for the end of input.
  Wait waitForInput() const;

  int fd_;
  int stopFd_;
  LineBuffer lines_;
  bool inputEnded_ = false;
  bool finished_ = false;
};

}  // namespace orvalis
