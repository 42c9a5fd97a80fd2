#pragma once
// The layout of the character tables that the build generates from the build
// machine's ICU (programs/unicode-tables) into unicode_tables.cpp of the build
// folder. Only unicode_props.cpp reads them; the rest of the code asks it.
#include <cstdint>
#include <span>
#include <string_view>

namespace orvalis::unicode_tables {

// Code points first..last, both included. Tables of ranges are sorted and
// disjoint.
struct Range {
  char32_t first;
  char32_t last;
};

// Code points first, first + stride, ... up to last map to themselves plus
// delta; the ones in between map to themselves. Sorted and disjoint.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

// The simple (one-to-one) lower-case mapping, where it is not the identity.
extern const std::span<const CaseRun> kLowerCase;
// The White_Space property.
extern const std::span<const Range> kWhiteSpace;
// General category Cf, among the characters assigned up to Unicode 13.0.
extern const std::span<const Range> kFormatUnicode13;
// The ICU and Unicode versions the tables came from.
extern const std::string_view kSource;

}  // namespace orvalis::unicode_tables
