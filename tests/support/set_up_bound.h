#pragma once
// The bound of a peer set-up (the viewer's dial, the host's connect) in tests
// that are not about that bound. Under sanitizers on a busy machine a set-up
// can take far longer than the programs' own bounds allow; a test that waits
// for one to fail ends it sooner through its own scope or a shorter bound.
#include <chrono>

namespace orvalis::testing {

inline constexpr std::chrono::milliseconds kGenerousSetUp = std::chrono::minutes(2);

}  // namespace orvalis::testing
