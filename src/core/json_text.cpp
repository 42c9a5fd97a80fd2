#include "core/json_text.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace orvalis {

namespace {

template <class Text>
void appendJson(Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t cp = decodeUtf8(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (cp < 0x20) {
      out += "\\u00";
      out += kHex[cp >> 4];
      out += kHex[cp & 15];
    } else if (cp == kReplacementChar && pos - start == 1) {
      out += "\\ufffd";  // an invalid byte
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) { appendJson(out, text); }
void appendJsonString(SecretText& out, std::string_view text) { appendJson(out, text); }

std::string formatJsonNumber(double value) {
  char buffer[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto [end, ec] = exponent ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific)
                            : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, end);
  // "1e-07" becomes "1e-7"; positive exponents keep their two digits.
  const auto n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  return text;
}

namespace {

// The UTF-16 unit of the four hex digits at `at`, if there are four.
std::optional<char16_t> hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  if (ec != std::errc{} || end != text.data() + at + 4) return std::nullopt;
  return static_cast<char16_t>(value);
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The unit of a \uXXXX escape at `at`, if one starts there.
std::optional<char16_t> escapedUnit(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  return hexUnit(text, at + 2);
}

}  // namespace

std::string readableJsonText(std::string_view text) {
  std::string out = sanitizeUtf8(text);
  constexpr std::size_t kEscape = 6;  // \uXXXX
  bool inString = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\') {
      const auto unit = escapedUnit(out, i);
      if (!unit) {
        ++i;  // the escaped character, which may be a quotation mark or a backslash
        continue;
      }
      if (isHighSurrogate(*unit)) {
        if (const auto next = escapedUnit(out, i + kEscape); next && isLowSurrogate(*next)) {
          i += 2 * kEscape - 1;
          continue;
        }
      }
      if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) out.replace(i + 2, 4, "fffd");
      i += kEscape - 1;
    }
  }
  return out;
}

Result<nlohmann::ordered_json> parseJson(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(readableJsonText(text));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<SecretJson> parseSecretJson(std::string_view text) {
  try {
    return SecretJson::parse(sanitizeUtf8Secret(text));
  } catch (const SecretJson::exception& e) {
    return fail(e.what());
  }
}

bool memberNameMatches(std::string_view name, std::string_view field) {
  std::size_t pos = 0, i = 0;
  while (pos < name.size()) {
    char32_t cp = decodeUtf8(name, pos);
    if (cp == 0x212A) cp = 'k';  // KELVIN SIGN
    if (cp == 0x017F) cp = 's';  // LATIN SMALL LETTER LONG S
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (i >= field.size() || cp != static_cast<unsigned char>(field[i])) return false;
    ++i;
  }
  return i == field.size();
}

}  // namespace orvalis
