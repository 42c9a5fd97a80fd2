#include "host/output.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <string>

#include "store/files.h"

namespace orvalis {
namespace {

int duplicate(int fd) {
#ifdef _WIN32
  return ::_dup(fd);
#else
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

}  // namespace

Output::Output(int fd) : fd_(duplicate(fd)) {}

// Through the descriptor's owner, which closes it the system's way.
Output::~Output() { files::Fd closing(fd_); }

void Output::say(std::string_view text) const {
  std::string message(text);
  message += '\n';
  // Nothing can be reported when the console itself is gone.
  (void)files::writeAll(fd_, asBytes(message));
}

}  // namespace orvalis
