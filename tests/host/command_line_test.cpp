#include "host/command_line.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

using Fields = std::vector<std::string>;

TEST(CommandFields, LowerCasedAndSplitAtUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    Fields fields;
  } cases[] = {
      {"", {}},
      {" \t \r", {}},
      {"PaIr", {"pair"}},
      {"  Remove   2  extra", {"remove", "2", "extra"}},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE and NEXT LINE are white space too.
      {"stop\xC2\xA0now\xE3\x80\x80then\xC2\x85x", {"stop", "now", "then", "x"}},
      // Simple case mapping per code point: capital I with dot above becomes i.
      {"PA\xC4\xB0R", {"pair"}},
      {"\xC3\x89T\xC3\x89", {"\xC3\xA9t\xC3\xA9"}},
      // An invalid byte reads as U+FFFD.
      {"quit\xFF", {"quit\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFields(c.line), c.fields) << c.line;
}

TEST(ParseInteger, SignedDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1", 1},
      {"+1", 1},
      {"01", 1},
      {"-1", -1},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1", std::nullopt},
      {"1_000", std::nullopt},
      {"two", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace orvalis
