#include "platform/linux/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace orvalis::platform {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};

std::atomic<int> writeEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free descriptor");

struct sigaction previous[std::size(kSignals)];

void onStopSignal(int signal) {
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  // Non-blocking: once the pipe is full, one more byte adds nothing.
  (void)!::write(writeEnd.load(), &byte, 1);
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(files::systemError("pipe", "", errno));
  std::unique_ptr<StopSignals> installed(new StopSignals(files::Fd(fds[0]), files::Fd(fds[1])));
  writeEnd.store(fds[1]);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: a second Ctrl-C or SIGTERM, while the shutdown waits for a
    // session to wind down, ends the process at once. A hang-up comes once and
    // the terminal is gone by then; a repeated one must not cut the shutdown.
    // SA_ONSTACK: the signal may land on a thread of the Go runtime (the pion
    // peer stack), which must run every handler on its signal stack.
    action.sa_flags = SA_RESTART | SA_ONSTACK | (kSignals[i] == SIGHUP ? 0 : SA_RESETHAND);
    ::sigaction(kSignals[i], &action, &previous[i]);
  }
  return installed;
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
  writeEnd.store(-1);
}

}  // namespace orvalis::platform
