#pragma once
// The console's control events that ask the run to end: Ctrl+C, Ctrl+Break,
// closing the console window, signing out and shutting down. Each runs the
// orderly end that `quit` runs (the shutdown and the desktop's Close, so a
// viewer's held button is let go, and status 0), through `onStop`, which
// makes the command loop see the end of its input.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace orvalis::platform {

class ConsoleStop {
 public:
  // Installs the handler for this process; at most one at a time. `onStop`
  // runs on the thread that Windows starts for the event, at most once.
  static Result<std::unique_ptr<ConsoleStop>> install(std::function<void()> onStop);
  // Takes the handler away.
  ~ConsoleStop();

  // The orderly end is over. Windows ends the process as soon as the handler
  // of a close returns, so that handler waits for this (Windows gives it a
  // few seconds at most).
  void finished();

  // What the handler does with one control event (CTRL_C_EVENT and the
  // others); true when it is handled here. A second Ctrl+C or Ctrl+Break,
  // while the first one's shutdown waits for a session to wind down, is left
  // to Windows, which ends the process at once.
  bool handle(unsigned long event);

  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;

 private:
  explicit ConsoleStop(std::function<void()> onStop) : onStop_(std::move(onStop)) {}

  std::function<void()> onStop_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool asked_ = false;
  bool finished_ = false;
};

}  // namespace orvalis::platform
