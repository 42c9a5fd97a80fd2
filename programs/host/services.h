#pragma once
#include "host/services.h"

namespace orvalis {

// The real services: the relay route, the phrase functions, the device store
// sealed for this user, the X11 desktop and the host name.
HostServices hostServices();

}  // namespace orvalis
