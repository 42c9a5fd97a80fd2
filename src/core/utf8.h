#pragma once
// UTF-8 decoding in which every byte that is not part of a valid sequence
// stands for one U+FFFD, as the wire formats and the name rules require.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/secret.h"

namespace orvalis {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it (one byte for an
// invalid sequence, which yields U+FFFD). `pos` must be below text.size().
char32_t decodeUtf8(std::string_view text, std::size_t& pos);
void appendUtf8(std::string& out, char32_t cp);
// The text with each invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// The same for a text that holds a key.
SecretText sanitizeUtf8Secret(std::string_view text);

}  // namespace orvalis
