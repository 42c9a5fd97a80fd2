#include "platform/windows/console_output.h"

#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace orvalis::platform {

ConsoleOutput::ConsoleOutput() {
  (void)::_setmode(::_fileno(stdout), _O_BINARY);
  // Without a console (output to a pipe or a file) there is no page to set.
  const UINT current = ::GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) previousCodePage_ = current;
}

ConsoleOutput::~ConsoleOutput() {
  if (previousCodePage_ != 0) ::SetConsoleOutputCP(previousCodePage_);
}

}  // namespace orvalis::platform
