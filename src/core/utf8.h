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
// Turns UTF-16 that arrives in pieces (a console's reads) into UTF-8. A
// surrogate pair split between two pieces is joined; a surrogate without its
// partner becomes U+FFFD.
class Utf16Decoder {
 public:
  // The UTF-8 of `units`, less a high surrogate at the end, which waits for
  // the next piece.
  std::string decode(std::u16string_view units);
  // A high surrogate still waiting at the end of the input, as U+FFFD.
  std::string finish();

 private:
  char16_t pending_ = 0;
};

// The text with each invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
// The same for a text that holds a key.
SecretText sanitizeUtf8Secret(std::string_view text);

}  // namespace orvalis
