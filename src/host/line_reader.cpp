#include "host/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace orvalis {
namespace {

std::string takeLine(std::string& buffer, std::size_t end, std::size_t skip) {
  std::string line = buffer.substr(0, end);
  buffer.erase(0, end + skip);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (finished_) return std::nullopt;
    if (auto end = buffer_.find('\n'); end != std::string::npos) return takeLine(buffer_, end, 1);
    if (inputEnded_) {
      finished_ = true;
      if (buffer_.empty()) return std::nullopt;
      return takeLine(buffer_, buffer_.size(), 0);
    }
    if (buffer_.size() >= kMaxLine) {
      // Too long to be a command; the rest of the input is not trusted either.
      finished_ = true;
      return std::nullopt;
    }
    const std::size_t held = buffer_.size();
    buffer_.resize(kMaxLine);
    const ssize_t n = ::read(fd_, buffer_.data() + held, kMaxLine - held);
    buffer_.resize(held + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) inputEnded_ = true;
  }
}

}  // namespace orvalis
