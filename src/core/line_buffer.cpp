#include "core/line_buffer.h"

#include <utility>

namespace orvalis {
namespace {

std::string cut(std::string& held, std::size_t end, std::size_t skip) {
  std::string line = held.substr(0, end);
  held.erase(0, end + skip);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

LineBuffer::State LineBuffer::take(std::string& line) {
  const std::size_t end = held_.find('\n', searched_);
  // The line feed is part of what must fit.
  if (end != std::string::npos && end < kMaxLine) {
    line = cut(held_, end, 1);
    searched_ = 0;
    return State::line;
  }
  searched_ = end == std::string::npos ? held_.size() : end;
  return held_.size() >= kMaxLine ? State::overLong : State::more;
}

std::optional<LineBuffer::Answer> LineBuffer::next() {
  std::string line;
  switch (take(line)) {
    case State::line:
      return Answer(std::move(line));
    case State::overLong:
      return Answer();
    case State::more:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> LineBuffer::rest() {
  if (held_.empty() || held_.size() >= kMaxLine) return std::nullopt;
  searched_ = 0;
  return cut(held_, held_.size(), 0);
}

}  // namespace orvalis
