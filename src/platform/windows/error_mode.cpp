#include "platform/windows/error_mode.h"

#include <windows.h>

namespace orvalis::platform {
namespace {

UINT starting = 0;

// Constructors with a priority run before those without, among which is the
// one that starts the Go runtime's thread; 101 is the first priority left to
// programs.
__attribute__((constructor(101))) void readStartingErrorMode() { starting = ::GetErrorMode(); }

}  // namespace

unsigned startingErrorMode() { return starting; }

void restoreStartingErrorMode() { ::SetErrorMode(starting); }

}  // namespace orvalis::platform
