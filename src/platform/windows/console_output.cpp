#include "platform/windows/console_output.h"

#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvalis::platform {
namespace {

// The page to put back on the way out; 0 once it is back (or was never changed).
std::atomic<UINT> pageToRestore{0};
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
void (*previousAbortHandler)(int) = SIG_DFL;

void restorePage() {
  if (const UINT page = pageToRestore.exchange(0); page != 0) ::SetConsoleOutputCP(page);
}

// Passes the event on: to Windows' default, which ends the process.
BOOL WINAPI onControlEvent(DWORD) {
  restorePage();
  return FALSE;
}

// A crash: the filter found before goes on as it would have (the C runtime's,
// then Windows' own reporting).
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
  restorePage();
  return previousFilter != nullptr ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

// abort: the C runtime ends the process once its handler returns.
void onAbort(int signal) {
  restorePage();
  if (previousAbortHandler != SIG_DFL && previousAbortHandler != SIG_IGN && previousAbortHandler != SIG_ERR)
    previousAbortHandler(signal);
}

// For the process's life: each only puts back a page that is still to be put back.
void installProcessHandlers() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    previousFilter = ::SetUnhandledExceptionFilter(onUnhandledException);
    previousAbortHandler = std::signal(SIGABRT, onAbort);
    std::atexit(restorePage);
  });
}

}  // namespace

ConsoleOutput::ConsoleOutput() {
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  // Without a console (output to a pipe or a file) there is no page to set.
  const UINT current = ::GetConsoleOutputCP();
  if (current == 0 || current == CP_UTF8) return;
  installProcessHandlers();
  pageToRestore.store(current);
  if (!::SetConsoleOutputCP(CP_UTF8)) {
    pageToRestore.store(0);
    return;
  }
  previousCodePage_ = current;
  ::SetConsoleCtrlHandler(onControlEvent, TRUE);
}

ConsoleOutput::~ConsoleOutput() {
  if (previousCodePage_ == 0) return;
  ::SetConsoleCtrlHandler(onControlEvent, FALSE);
  restorePage();
}

}  // namespace orvalis::platform
