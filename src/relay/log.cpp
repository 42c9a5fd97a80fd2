#include "relay/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace orvalis::relay {
namespace {

std::string stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// How often a due summary is looked for: it comes at most this late.
constexpr std::chrono::seconds kSummaryCheck{5};

}  // namespace

std::string printable(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

Log::Log(boost::asio::io_context& ioc, int fd, std::size_t capacity) : fd_(fd), capacity_(capacity), summaries_(ioc) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return;
  int own = -1;
  if (S_ISSOCK(info.st_mode)) {
    // Sent with MSG_DONTWAIT, so the flags of the shared description stay as they are.
    own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    isSocket_ = own >= 0;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // Opened afresh, a pipe or terminal gives a description of our own that can
    // be non-blocking without changing the one the relay's parent shares.
    own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Anything else (a regular file) is written directly: it does not fill up.
  if (own < 0) return;
  auto waitable = std::make_unique<boost::asio::posix::stream_descriptor>(ioc);
  boost::system::error_code ec;
  waitable->assign(own, ec);
  if (ec) {
    close(own);
    isSocket_ = false;
    return;
  }
  waitable_ = std::move(waitable);
}

Log::~Log() {
  if (waiting_ || broken_ || pending_.empty()) return;
  const int out = waitable_ ? waitable_->native_handle() : fd_;
  [[maybe_unused]] const auto ignored =
      isSocket_ ? send(out, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(out, pending_.data(), pending_.size());
}

void Log::operator()(std::string_view line) {
  std::lock_guard lock(mutex_);
  write(line);
}

void Log::write(std::string_view line) {
  if (broken_) return;
  const std::string now = stamp();
  if (!append(now + " " + std::string(line) + "\n")) return;
  if (!waiting_) flush();
}

void Log::throttled(std::string_view kind, std::string_view line) {
  std::lock_guard lock(mutex_);
  if (throttle_.single(kind, LogThrottle::Clock::now())) write(line);
  summarizeLater();
}

void Log::summarizeLater() {
  if (summarizing_) return;
  summarizing_ = true;
  summaries_.expires_after(kSummaryCheck);
  summaries_.async_wait([this](const boost::system::error_code& ec) {
    std::lock_guard lock(mutex_);
    summarizing_ = false;
    if (ec) return;
    if (auto summary = throttle_.summary(LogThrottle::Clock::now())) write(*summary);
    // Until the period under way is over, whether or not anything more comes.
    if (throttle_.active()) summarizeLater();
  });
}

bool Log::append(std::string_view text) {
  if (dropped_ > 0) {
    const std::string note = stamp() + " " + std::to_string(dropped_) + " log lines dropped\n";
    if (pending_.size() + note.size() + text.size() > capacity_) {
      ++dropped_;
      return false;
    }
    pending_ += note;
    dropped_ = 0;
  }
  if (pending_.size() + text.size() > capacity_) {
    ++dropped_;
    return false;
  }
  pending_ += text;
  return true;
}

void Log::flush() {
  const int out = waitable_ ? waitable_->native_handle() : fd_;
  while (!pending_.empty()) {
    const ssize_t n = isSocket_ ? send(out, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(out, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitable_) waitUntilWritable();
      return;  // without a way to wait, the next line tries again
    }
    // The reader has gone (EPIPE) or the output fails: the log goes quiet.
    broken_ = true;
    pending_.clear();
    return;
  }
  if (dropped_ > 0 && append("")) flush();
}

void Log::waitUntilWritable() {
  waiting_ = true;
  waitable_->async_wait(boost::asio::posix::stream_descriptor::wait_write, [this](const boost::system::error_code& ec) {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (!ec) flush();
  });
}

}  // namespace orvalis::relay
