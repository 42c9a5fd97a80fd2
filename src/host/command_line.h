#pragma once
// How a console line becomes a command: lower-cased code point by code point,
// split at runs of Unicode white space.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// The line's fields, lower-cased (simple case mapping); an invalid UTF-8 byte
// reads as U+FFFD.
std::vector<std::string> commandFields(std::string_view line);

// A signed decimal integer: an optional "+" or "-", then one or more ASCII
// digits, nothing else. nullopt for any other text or a value outside 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace orvalis
