#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/json_text.h"
#include "core/utf8.h"

namespace orvalis {
namespace {

TEST(Base64, RoundTripsAndRejectsLooseForms) {
  const Bytes key(32, 0xAB);
  const auto text = base64Encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(base64Decode(text), key);
  EXPECT_EQ(base64Encode(asBytes("f")), "Zg==");
  EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(asBytes("foo")), "Zm9v");
  for (auto bad : {"abc", "Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "Zm-v", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  EXPECT_EQ(base64Decode(""), Bytes{});
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  const Bytes data{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexLower(data), "000fa5ff");
}

TEST(Utf8, EachInvalidByteBecomesOneReplacementCharacter) {
  EXPECT_EQ(sanitizeUtf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitizeUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(sanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");              // overlong
  EXPECT_EQ(sanitizeUtf8("\xF0\x9F\x98\x80 \xEF\xBF\xBD"), "\xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST(Utf16Decoder, JoinsPairsAcrossPiecesAndReplacesLoneSurrogates) {
  // "é€😀" as UTF-16: one unit each for the first two, a pair for the last.
  const std::u16string text = u"\u00e9\u20ac\U0001F600";
  const std::string utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf16Decoder decoder;
    std::string out = decoder.decode(std::u16string_view(text).substr(0, cut));
    out += decoder.decode(std::u16string_view(text).substr(cut));
    out += decoder.finish();
    EXPECT_EQ(out, utf8) << "cut at " << cut;
  }
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::u16string units;
    std::string out;
  } cases[] = {
      {u"a\xD800" "b", "a" + replacement + "b"},
      {u"a\xDC00" "b", "a" + replacement + "b"},
      {std::u16string{u'\xD83D', u'\xD83D', u'\xDE00'}, replacement + "\xF0\x9F\x98\x80"},
      {std::u16string{u'\xDE00', u'\xD83D'}, replacement + replacement},
  };
  for (const auto& c : cases) {
    Utf16Decoder decoder;
    std::string out = decoder.decode(c.units);
    out += decoder.finish();
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonString, EscapesExactlyTheWireSet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xff", R"("\ufffd")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonNumber, ShortestFormWithExponentOnlyAtTheEdges) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.5, "0.5"}, {1, "1"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {1e-6, "0.000001"},
      {1e-7, "1e-7"}, {9.9e-7, "9.9e-7"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {-0.25, "-0.25"}, {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJsonNumber(c.in), c.out) << c.in;
}

TEST(JsonRead, KeepsOrderAndRejectsTrailingContent) {
  auto ok = parseJson(R"( {"b":1,"a":2} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->begin().key(), "b");
  EXPECT_FALSE(parseJson(R"({"a":1} x)"));
  auto bad = parseJson("{\"a\":\"\xff\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["a"], "\xEF\xBF\xBD");
}

TEST(JsonRead, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("\ud800")", R"("\ufffd")"},
      {R"("\uDBFF\uDFFF\udc00")", R"("\uDBFF\uDFFF\ufffd")"},
      {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")"},
      {R"("\ud800\u0041\ud800\"\ud800)", R"("\ufffd\u0041\ufffd\"\ufffd)"},
      {R"("\\ud800" \ud800 "\\\udfff")", R"("\\ud800" \ud800 "\\\ufffd")"},
      {R"("\ud80")", R"("\ud80")"},
      {"\"\xff\\udc00\"", "\"\xEF\xBF\xBD\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(readableJsonText(c.in), c.out) << c.in;
  auto parsed = parseJson(R"({"a":"x\udc00"})");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ((*parsed)["a"], "x\xEF\xBF\xBD");
}

TEST(JsonRead, MemberNamesMatchIgnoringCase) {
  EXPECT_TRUE(memberNameMatches("Kind", "kind"));
  EXPECT_TRUE(memberNameMatches("KIND", "kind"));
  EXPECT_TRUE(memberNameMatches("\xE2\x84\xAAind", "kind"));  // Kelvin sign
  EXPECT_FALSE(memberNameMatches("kinds", "kind"));
  EXPECT_FALSE(memberNameMatches("kin", "kind"));
}

}  // namespace
}  // namespace orvalis
