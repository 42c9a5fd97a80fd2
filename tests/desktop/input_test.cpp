#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/input.h"
#include "support/recording_sink.h"

namespace orvalis {
namespace {

using test::SinkStep;

input keyboard(std::uint32_t a, std::uint32_t flags) {
  input record;
  record.Type = kInputKeyboard;
  record.A = a;
  record.B = flags;
  return record;
}

std::vector<SinkStep> keySteps(std::int64_t code, std::int64_t flags) {
  std::vector<SinkStep> steps;
  test::RecordingSink sink(steps);
  sendKey(sink, code, flags);
  return steps;
}

std::vector<SinkStep> textSteps(const std::string& text) {
  std::vector<SinkStep> steps;
  test::RecordingSink sink(steps);
  sendText(sink, text);
  return steps;
}

TEST(InputRecord, KeyboardRecordFieldsAndFlags) {
  const input record = keyRecord(36, true);
  EXPECT_EQ(record.Type, 1u);
  EXPECT_EQ(record.A, 36u);
  EXPECT_EQ(record.B, kKeyUp | kKeyExtended);
  EXPECT_EQ(record.C, 0u);
  EXPECT_EQ(record.D, 0u);
  EXPECT_EQ(record.Time, 0u);
  EXPECT_EQ(record.Extra, 0u);
  EXPECT_EQ(keyRecord(65, false).B, 0u);

  const input wheel = mouseRecord(kMouseWheel, -1440);
  EXPECT_EQ(wheel.Type, 0u);
  EXPECT_EQ(wheel.C, static_cast<std::uint32_t>(-1440));
  EXPECT_EQ(wheel.D, 0x0800u);
  EXPECT_EQ(wheel.A, 0u);
}

TEST(InputKey, ModifiersWrapTheKeyInOrder) {
  const std::uint32_t X = kKeyExtended, U = kKeyUp;
  struct Case {
    std::int64_t code, flags;
    std::vector<input> records;
  };
  const Case cases[] = {
      {65, 0, {keyboard(65, 0), keyboard(65, U)}},
      {65, 1, {keyboard(17, 0), keyboard(65, 0), keyboard(65, U), keyboard(17, U)}},
      {65,
       15,
       {keyboard(17, 0), keyboard(16, 0), keyboard(18, 0), keyboard(91, X), keyboard(65, 0), keyboard(65, U),
        keyboard(91, X | U), keyboard(18, U), keyboard(16, U), keyboard(17, U)}},
      {37, 0, {keyboard(37, X), keyboard(37, X | U)}},
      {37, 16, {keyboard(37, X), keyboard(37, X | U)}},  // bit 4 is no modifier
      {46, 2, {keyboard(16, 0), keyboard(46, X), keyboard(46, X | U), keyboard(16, U)}},
      {123, 0, {keyboard(123, 0), keyboard(123, U)}},
      {45, 1, {}},  // Insert
      {20, 0, {}},  // Caps Lock
      {17, 0, {}},  // a modifier on its own
      {65 + 65536, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<SinkStep> want;
    for (const auto& r : c.records) want.push_back(test::sent(r));
    EXPECT_EQ(keySteps(c.code, c.flags), want) << "code " << c.code << " flags " << c.flags;
  }
}

TEST(InputKey, AcceptsExactlyTheListedCodes) {
  std::vector<std::int64_t> accepted;
  for (std::int64_t code = -1; code <= 300; ++code)
    if (acceptedKey(code)) accepted.push_back(code);
  std::vector<std::int64_t> want = {8, 9, 13, 27, 32, 33, 34, 35, 36, 37, 38, 39, 40, 46};
  for (int c = 48; c <= 57; ++c) want.push_back(c);
  for (int c = 65; c <= 91; ++c) want.push_back(c);
  for (int c = 112; c <= 123; ++c) want.push_back(c);
  EXPECT_EQ(accepted, want);
}

TEST(InputText, TypesUtf16UnitsAsUnicodeKeys) {
  struct Case {
    std::string text;
    std::vector<char16_t> units;
  };
  const Case cases[] = {
      {"\xC3\xA9", {0x00E9}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"a\n\t", {'a', '\n', '\t'}},
      {"\xFF" "b", {0xFFFD, 'b'}},
      {"\xE2\x82", {0xFFFD, 0xFFFD}},          // truncated sequence: one per byte
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // an encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // beyond U+10FFFF
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<SinkStep> want;
    for (char16_t unit : c.units) {
      want.push_back(test::sent(keyboard(std::uint32_t{unit} << 16, kKeyUnicode)));
      want.push_back(test::sent(keyboard(std::uint32_t{unit} << 16, kKeyUnicode | kKeyUp)));
    }
    EXPECT_EQ(textSteps(c.text), want) << c.text;
  }
}

TEST(InputText, LongestTextIs1024Bytes) {
  EXPECT_EQ(textSteps(std::string(1024, 'x')).size(), 2048u);
  EXPECT_TRUE(textSteps(std::string(1025, 'x')).empty());
  // The limit counts bytes as received, not characters.
  std::string accents;
  for (int i = 0; i < 512; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(textSteps(accents).size(), 1024u);
  EXPECT_TRUE(textSteps(accents + "x").empty());
}

}  // namespace
}  // namespace orvalis
