#pragma once
// Whether the tests run inside the network namespace that scripts/test-in-netns.sh
// makes, with its veth pair, relay and STUN server.
#include <cstdlib>

namespace orvalis::testing {

inline bool inTestNetwork() { return std::getenv("ORVALIS_TEST_NETNS") != nullptr; }

}  // namespace orvalis::testing
