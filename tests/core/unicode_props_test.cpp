#include "core/unicode_props.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orvalis {
namespace {

std::string codePoint(char32_t cp) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
  return text;
}

// Boundaries of the blocks and runs that the tables compress, and mappings
// that a full (not simple) mapping or a naive table would get wrong.
TEST(UnicodeProps, SimpleLowerCase) {
  struct Case {
    char32_t in, out;
  } cases[] = {
      {U'@', U'@'},          {U'A', U'a'},          {U'Z', U'z'},          {U'[', U'['},
      {U'a', U'a'},          {0xC0, 0xE0},          {0xD7, 0xD7},          {0xDE, 0xFE},
      {0xDF, 0xDF},          {0x100, 0x101},        {0x101, 0x101},        {0x12E, 0x12F},
      {0x130, U'i'},         {0x178, 0xFF},         {0x1C4, 0x1C6},        {0x1C5, 0x1C6},
      {0x1C6, 0x1C6},        {0x1CD, 0x1CE},        {0x3A3, 0x3C3},        {0x3C2, 0x3C2},
      {0x410, 0x430},        {0x42F, 0x44F},        {0x1E9E, 0xDF},        {0x1F88, 0x1F80},
      {0x212A, U'k'},        {0x2126, 0x3C9},       {0xFF21, 0xFF41},      {0x10400, 0x10428},
      {0x1E921, 0x1E943},    {0x1E922, 0x1E922},    {0x10FFFF, 0x10FFFF},  {0x110000, 0x110000},
  };
  for (const auto& c : cases) EXPECT_EQ(codePoint(simpleLowerCase(c.in)), codePoint(c.out)) << codePoint(c.in);
}

TEST(UnicodeProps, WhiteSpace) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000}) {
    EXPECT_TRUE(isWhiteSpace(cp)) << codePoint(cp);
  }
  // Separators that are not White_Space, and neighbours of the ranges.
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x1FFF, 0x200B, 0x202A, 0x2060, 0xFEFF,
                      0x10FFFF, 0x110000}) {
    EXPECT_FALSE(isWhiteSpace(cp)) << codePoint(cp);
  }
}

TEST(UnicodeProps, FormatCharactersAsOfUnicode13) {
  // Cf, assigned in Unicode 1.1 to 13.0.
  for (char32_t cp : {0xAD, 0x600, 0x61C, 0x6DD, 0x8E2, 0x180E, 0x200B, 0x200F, 0x202E, 0x2064, 0xFEFF, 0xFFF9,
                      0x110BD, 0x110CD, 0x13430, 0x13438, 0x1BCA0, 0x1D173, 0xE0001, 0xE0020, 0xE007F}) {
    EXPECT_TRUE(isFormatCharacterOfUnicode13(cp)) << codePoint(cp);
  }
  // Cf added by later versions (U+0890 in 14.0, U+13439 in 15.0), other
  // categories (line separator, controls, letters) and unassigned code points.
  for (char32_t cp : {0x890, 0x891, 0x13439, 0x1343F, 0x2028, 0x09, 0x7F, 0x9F, 0x41, 0x2065, 0xE0000, 0xE0080,
                      0x10FFFF, 0x110000}) {
    EXPECT_FALSE(isFormatCharacterOfUnicode13(cp)) << codePoint(cp);
  }
}

}  // namespace
}  // namespace orvalis
