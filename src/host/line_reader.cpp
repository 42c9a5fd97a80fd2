#include "host/line_reader.h"

#include <poll.h>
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

LineReader::Wait LineReader::waitForInput() const {
  pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = stopFd_, .events = POLLIN, .revents = 0}};
  const nfds_t count = stopFd_ >= 0 ? 2 : 1;
  for (;;) {
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    // A stop goes first, even with input waiting.
    if (count == 2 && fds[1].revents != 0) return Wait::stop;
    // Hang-up and errors are left to the read, which reports them.
    if (fds[0].revents != 0) return Wait::input;
  }
}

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
    switch (waitForInput()) {
      case Wait::input:
        break;
      case Wait::stop:
        finished_ = true;
        return std::nullopt;
      case Wait::failed:
        inputEnded_ = true;
        continue;
    }
    const std::size_t held = buffer_.size();
    buffer_.resize(kMaxLine);
    const ssize_t n = ::read(fd_, buffer_.data() + held, kMaxLine - held);
    const int error = errno;
    buffer_.resize(held + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) continue;
    if (n <= 0) inputEnded_ = true;
  }
}

}  // namespace orvalis
