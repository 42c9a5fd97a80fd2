#include "platform/linux/malloc_arenas.h"

#include <malloc.h>

namespace orvalis::platform {

void limitMallocArenas() {
  // Two arenas hold the resident memory flat across sessions (measured with
  // orvalis-bench soak); the per-thread caches in front of them keep
  // contention low.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace orvalis::platform
