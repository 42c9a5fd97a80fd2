#pragma once
// Byte strings and their text forms: padded standard base64 and lower-case hex.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"

namespace orvalis {

using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> data);
// Strict: standard alphabet, padding required, no white space; "illegal base64 data" otherwise.
Result<Bytes> base64Decode(std::string_view text);
// The same for keys: the result, and any buffer left behind on the way, is
// wiped when freed.
SecretText base64EncodeSecret(std::span<const std::uint8_t> data);
Result<SecretBytes> base64DecodeSecret(std::string_view text);
std::string hexLower(std::span<const std::uint8_t> data);

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace orvalis
