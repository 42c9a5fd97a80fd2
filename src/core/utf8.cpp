#include "core/utf8.h"

#include <utility>

namespace orvalis {

char32_t decodeUtf8(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int length = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    ++pos;
    return kReplacementChar;
  }
  if (pos + length > text.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      ++pos;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += length;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16Decoder::decode(std::u16string_view units) {
  auto isHigh = [](char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  auto isLow = [](char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::string out;
  out.reserve(units.size() * 3);
  for (const char16_t unit : units) {
    if (pending_ != 0) {
      const char16_t high = std::exchange(pending_, 0);
      if (isLow(unit)) {
        appendUtf8(out, 0x10000 + ((char32_t{high} - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      appendUtf8(out, kReplacementChar);
    }
    if (isHigh(unit)) {
      pending_ = unit;
    } else {
      // appendUtf8 turns a lone low surrogate into U+FFFD.
      appendUtf8(out, unit);
    }
  }
  return out;
}

std::string Utf16Decoder::finish() {
  std::string out;
  if (std::exchange(pending_, 0) != 0) appendUtf8(out, kReplacementChar);
  return out;
}

namespace {

template <class Text>
Text sanitize(std::string_view text) {
  Text out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = decodeUtf8(text, pos);
    if (cp == kReplacementChar && pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)
      out.append("\xEF\xBF\xBD");  // U+FFFD
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace

std::string sanitizeUtf8(std::string_view text) { return sanitize<std::string>(text); }
SecretText sanitizeUtf8Secret(std::string_view text) { return sanitize<SecretText>(text); }

}  // namespace orvalis
