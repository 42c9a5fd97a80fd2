#include "host/command_line.h"

#include <limits>

#include "core/unicode_props.h"
#include "core/utf8.h"

namespace orvalis {

std::vector<std::string> commandFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t pos = 0; pos < line.size();) {
    const char32_t cp = decodeUtf8(line, pos);
    if (isWhiteSpace(cp)) {
      if (!field.empty()) fields.push_back(std::move(field));
      field.clear();
      continue;
    }
    appendUtf8(field, simpleLowerCase(cp));
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value.
  std::int64_t value = 0;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace orvalis
