#include "core/random.h"

#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace orvalis {

Status randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(text);
  }
  return {};
}

Result<std::uint32_t> randomBelow(std::uint32_t bound) {
  // Reject the top partial range so that every residue is equally likely.
  const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
  for (;;) {
    std::uint32_t value;
    if (auto ok = randomBytes({reinterpret_cast<std::uint8_t*>(&value), sizeof value}); !ok) return fail(ok.error());
    if (value < limit) return value % bound;
  }
}

}  // namespace orvalis
