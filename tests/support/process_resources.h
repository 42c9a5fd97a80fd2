#pragma once
// What the process holds of the system, read from /proc/self: open
// descriptors, threads and resident memory. Tests and the soak benchmark use it
// to see that repeated work gives everything back.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvalis::testing {

struct ProcessResources {
  std::size_t fds = 0;
  std::size_t threads = 0;
  long rssKb = 0;
};

inline std::size_t entriesIn(const char* directory) {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

inline long residentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The descriptor that reads /proc/self/fd is counted too, the same way each time.
inline ProcessResources processResources() {
  return {.fds = entriesIn("/proc/self/fd"), .threads = entriesIn("/proc/self/task"), .rssKb = residentKb()};
}

}  // namespace orvalis::testing
