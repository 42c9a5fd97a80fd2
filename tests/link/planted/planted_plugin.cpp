// A shared object planted where the rebuilt SCTP plugin is looked for: loaded
// into a process, it leaves a mark, an empty file at the path that
// ORVALIS_PLANTED_MARK names, before anything else of it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void leaveMark() {
  const char* mark = std::getenv("ORVALIS_PLANTED_MARK");
  if (!mark) return;
  const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace
