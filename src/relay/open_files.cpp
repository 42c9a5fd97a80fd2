#include "relay/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace orvalis::relay {

std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;  // unknown: the default bound stands
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t defaultMaxConnections(std::size_t openFiles, std::size_t threads) {
  const std::size_t reserved = reservedFiles(threads);
  if (openFiles <= reserved) return 1;
  return std::min(kDefaultMaxConnections, openFiles - reserved);
}

}  // namespace orvalis::relay
