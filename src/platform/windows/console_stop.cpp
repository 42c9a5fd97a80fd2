#include "platform/windows/console_stop.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

namespace orvalis::platform {
namespace {

std::atomic<ConsoleStop*> installed{nullptr};

BOOL WINAPI onControlEvent(DWORD event) {
  ConsoleStop* stop = installed.load();
  return stop != nullptr && stop->handle(event) ? TRUE : FALSE;
}

}  // namespace

Result<std::unique_ptr<ConsoleStop>> ConsoleStop::install(std::function<void()> onStop) {
  std::unique_ptr<ConsoleStop> stop(new ConsoleStop(std::move(onStop)));
  ConsoleStop* none = nullptr;
  if (!installed.compare_exchange_strong(none, stop.get())) return fail("console stop already installed");
  if (!::SetConsoleCtrlHandler(onControlEvent, TRUE)) {
    installed.store(nullptr);
    return fail("console control handler: error " + std::to_string(::GetLastError()));
  }
  return stop;
}

ConsoleStop::~ConsoleStop() {
  ::SetConsoleCtrlHandler(onControlEvent, FALSE);
  installed.store(nullptr);
}

void ConsoleStop::finished() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  done_.notify_all();
}

bool ConsoleStop::handle(unsigned long event) {
  const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return false;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !std::exchange(asked_, true);
  }
  if (!closing && !first) return false;
  if (first) onStop_();
  if (closing) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return finished_; });
  }
  return true;
}

}  // namespace orvalis::platform
