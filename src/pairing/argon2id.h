#pragma once
// Argon2id (version 0x13) through libargon2, with as many threads as lanes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"

namespace orvalis {

struct Argon2idCost {
  std::uint32_t passes;
  std::uint32_t memoryKiB;
  std::uint32_t lanes;
  std::size_t outputSize;
};

struct Argon2idInput {
  std::span<const std::uint8_t> password;
  std::span<const std::uint8_t> salt;
  std::span<const std::uint8_t> secret = {};
  std::span<const std::uint8_t> associatedData = {};
};

// The tag; the working memory is wiped and released before it returns. Fails
// only with libargon2's own error text (out of memory, parameters out of range).
Result<SecretBytes> argon2id(const Argon2idCost& cost, const Argon2idInput& input);

}  // namespace orvalis
