#pragma once
// The key schedule: labelled 32-byte subkeys of a key, and the AES-256-GCM box
// that seals the signalling messages.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"

namespace orvalis {

using Subkey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// HMAC-SHA256 under `key` of the label prefix followed by the label.
Subkey derive(std::span<const std::uint8_t> key, std::string_view label);

class Box {
 public:
  explicit Box(const Subkey& key) : key_(key) {}
  // Ciphertext followed by the 16-byte tag; no additional data.
  Bytes seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> plaintext) const;
  // Fails with the authentication error for a wrong key, label or any altered byte.
  Result<Bytes> open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> sealed) const;

 private:
  Subkey key_;
};

Box box(std::span<const std::uint8_t> key, std::string_view label);

}  // namespace orvalis
