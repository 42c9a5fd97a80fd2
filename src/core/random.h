#pragma once
// The secure random source (OpenSSL's RAND_bytes).
#include <cstdint>
#include <span>

#include "core/error.h"

namespace orvalis {

Status randomBytes(std::span<std::uint8_t> out);
// A uniform integer in [0, bound), without modulo bias. bound must be > 0.
Result<std::uint32_t> randomBelow(std::uint32_t bound);

}  // namespace orvalis
