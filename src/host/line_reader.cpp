#include "host/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvalis {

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
    if (auto answer = lines_.next()) {
      finished_ = !answer->has_value();
      return *answer;
    }
    if (inputEnded_) {
      finished_ = true;
      return lines_.rest();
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
    // No more than fits, so that an over-long line shows without holding more.
    char chunk[4096];
    const std::size_t want = std::min(sizeof chunk, lines_.room());
    const ssize_t n = ::read(fd_, chunk, want);
    const int error = errno;
    if (n > 0) lines_.add({chunk, static_cast<std::size_t>(n)});
    if (n < 0 && (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)) continue;
    if (n <= 0) inputEnded_ = true;
  }
}

}  // namespace orvalis
