#include "platform/linux/freed_memory.h"

#include <malloc.h>

namespace orvalis::platform {

void releaseFreedMemory() {
  // 0: keep no free space at the top of the main heap either.
  malloc_trim(0);
}

}  // namespace orvalis::platform
