#pragma once
// Splits a stream of bytes into lines, the way the console reads its commands.
// A line ends at a line feed; a carriage return just before it is dropped; a
// last line without a line feed still counts. At most kMaxLine bytes of one
// line are held, its line end included: a longer line is never returned and
// ends the stream, and so does whatever follows it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalis {

class LineBuffer {
 public:
  static constexpr std::size_t kMaxLine = 65'536;

  // Appends bytes read from the stream.
  void add(std::string_view bytes) { held_.append(bytes); }
  // How many bytes may still be added before the held partial line is over-long:
  // a reader that reads no more than this holds at most kMaxLine bytes.
  std::size_t room() const { return held_.size() < kMaxLine ? kMaxLine - held_.size() : 0; }

  enum class State { line, more, overLong };
  // The next complete line into `line` (State::line), or what stands in the
  // way: too few bytes yet (more), or a line too long to hold (overLong).
  State take(std::string& line);
  // After the end of input, once take() wants more: the last line, which had
  // no line feed, if there is one and it is not over-long.
  std::optional<std::string> rest();

  // For a reader that hands out one line per call: what the bytes held decide
  // of its next answer. A line; the end of its lines (an empty Answer: the
  // line is too long to be a command, and the rest of the input is not
  // trusted either); or nothing yet (nullopt) while more bytes are needed.
  using Answer = std::optional<std::string>;
  std::optional<Answer> next();

 private:
  std::string held_;
  // How far held_ is known to hold no line feed, so that bytes arriving one
  // at a time are not searched again and again.
  std::size_t searched_ = 0;
};

}  // namespace orvalis
