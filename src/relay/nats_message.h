#pragma once
// A message the NATS client received, as the relay's own type.
#include "relay/bus_message.h"

struct __natsMsg;

namespace orvalis::relay {

// A copy of `msg`: subject, reply subject, headers, payload, and whether it is
// the server's "no responders" status. `msg` stays the caller's.
BusMessage busMessageOf(__natsMsg* msg);

}  // namespace orvalis::relay
