#include "core/unicode_props.h"

#include <algorithm>

#include "core/unicode_tables.h"

namespace orvalis {
namespace {

// The entry of a sorted, disjoint table whose first..last holds cp, if any.
template <typename Entry>
const Entry* entryHolding(std::span<const Entry> table, char32_t cp) {
  const auto after = std::ranges::upper_bound(table, cp, {}, &Entry::first);
  if (after == table.begin()) return nullptr;
  const Entry& entry = *(after - 1);
  return cp <= entry.last ? &entry : nullptr;
}

}  // namespace

char32_t simpleLowerCase(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  const auto* run = entryHolding(unicode_tables::kLowerCase, cp);
  if (!run || (cp - run->first) % run->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + run->delta);
}

bool isWhiteSpace(char32_t cp) { return entryHolding(unicode_tables::kWhiteSpace, cp) != nullptr; }

bool isFormatCharacterOfUnicode13(char32_t cp) {
  return entryHolding(unicode_tables::kFormatUnicode13, cp) != nullptr;
}

}  // namespace orvalis
