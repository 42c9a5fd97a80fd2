#pragma once
// Tests that draw on, or move the pointer of, the shared X display take this
// lock so that test processes run in parallel (ctest -j) do not see each
// other's windows and events. One lock file per display name.
#include <cctype>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace orvalis::test {

class DisplayLock {
 public:
  DisplayLock() {
    const char* display = std::getenv("DISPLAY");
    std::string name = "/tmp/orvalis-display";
    for (const char* c = display ? display : ""; *c != '\0'; ++c) name += std::isalnum(*c) ? *c : '_';
    fd_ = ::open((name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DisplayLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayLock(const DisplayLock&) = delete;
  DisplayLock& operator=(const DisplayLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace orvalis::test
