// The built-in character tables against the ICU they were generated from,
// over every code point.
#include "core/unicode_props.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "core/unicode_tables.h"

namespace orvalis {
namespace {

bool icuFormatCharacterOfUnicode13(UChar32 c) {
  if (u_charType(c) != U_FORMAT_CHAR) return false;
  static constexpr std::array<std::uint8_t, U_MAX_VERSION_LENGTH> kUnicode13{13, 0, 0, 0};
  UVersionInfo age;
  u_charAge(c, age);
  return std::memcmp(age, kUnicode13.data(), U_MAX_VERSION_LENGTH) <= 0;
}

TEST(UnicodeTables, ComeFromTheIcuTheyAreCheckedAgainst) {
  EXPECT_TRUE(unicode_tables::kSource.starts_with("ICU " U_ICU_VERSION ",")) << unicode_tables::kSource;
}

TEST(UnicodeTables, AgreeWithIcuOnEveryCodePoint) {
  int mismatches = 0;
  std::size_t lowered = 0, white = 0, format = 0;
  auto mismatch = [&](const char* what, UChar32 c) {
    ADD_FAILURE() << what << " differs at U+" << std::hex << c;
    return ++mismatches >= 20;
  };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto cp = static_cast<char32_t>(c);
    const auto lower = static_cast<char32_t>(u_tolower(c));
    lowered += lower != cp;
    if (simpleLowerCase(cp) != lower && mismatch("lower case", c)) return;
    const bool isWhite = u_isUWhiteSpace(c);
    white += isWhite;
    if (isWhiteSpace(cp) != isWhite && mismatch("white space", c)) return;
    const bool isFormat = icuFormatCharacterOfUnicode13(c);
    format += isFormat;
    if (isFormatCharacterOfUnicode13(cp) != isFormat && mismatch("format character", c)) return;
  }
  // The comparison means something only if ICU itself answered.
  EXPECT_GT(lowered, 1000u);
  EXPECT_GE(white, 25u);
  EXPECT_GT(format, 150u);
}

}  // namespace
}  // namespace orvalis
