#include "host/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "store/files.h"

namespace orvalis {

Output::Output(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

Output::~Output() {
  if (fd_ >= 0) ::close(fd_);
}

void Output::say(std::string_view text) const {
  std::string message(text);
  message += '\n';
  // Nothing can be reported when the console itself is gone.
  (void)files::writeAll(fd_, asBytes(message));
}

}  // namespace orvalis
