#pragma once
// Input events built by hand, as the link's decoder would hand them over.
#include <cstdint>
#include <string>
#include <utility>

#include "link/event.h"

namespace orvalis::testing {

inline Event keyEvent(std::int64_t code, std::int64_t flags) { return Event{"key", "", {}, 0, 0, code, flags, ""}; }
inline Event textEvent(std::string text) { return Event{"text", "", {}, 0, 0, 0, 0, std::move(text)}; }

}  // namespace orvalis::testing
