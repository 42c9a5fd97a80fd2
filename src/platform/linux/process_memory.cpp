#include "platform/linux/process_memory.h"

#include <sys/prctl.h>

#include <cerrno>
#include <system_error>

namespace orvalis::platform {

Status protectProcessMemory() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(std::system_category().message(errno));
  return {};
}

}  // namespace orvalis::platform
