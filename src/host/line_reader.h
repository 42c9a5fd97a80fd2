#pragma once
// Reads the console's input one line at a time.
#include <cstddef>
#include <optional>
#include <string>

namespace orvalis {

class LineReader {
 public:
  // The most bytes of one line held at once, its line end included.
  static constexpr std::size_t kMaxLine = 65'536;

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed and without a carriage return just
  // before it; a last line without a line feed still counts. nullopt once
  // reading has ended: end of input, a read error, or a line too long to hold.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  bool inputEnded_ = false;
  bool finished_ = false;
};

}  // namespace orvalis
