#pragma once

namespace orvalis::platform {

// Memory freed by the program stays with glibc's malloc, which gives back only
// what lies at the top of each heap: a few blocks still in use above it keep
// the rest resident. This hands every wholly free page of every arena back to
// the system. It walks the heaps under their locks, so it is for a moment
// after load has fallen, not for a busy path.
void releaseFreedMemory();

}  // namespace orvalis::platform
