#pragma once
#include "core/error.h"

namespace orvalis::platform {

// Keeps the keys in this process's memory from other processes of the same
// user and from core files: the process becomes non-dumpable, so no core file
// is written and no unprivileged process may attach to it or read its memory.
Status protectProcessMemory();

}  // namespace orvalis::platform
