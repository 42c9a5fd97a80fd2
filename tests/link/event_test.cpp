#include "link/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvalis {
namespace {

Bytes message(std::string_view json, std::uint8_t tag = 0) {
  Bytes bytes(json.size() + 1, tag);
  std::copy(json.begin(), json.end(), bytes.begin() + 1);
  return bytes;
}

TEST(EncodeEvent, CompactMembersInFieldOrderWithEmptyOnesLeftOut) {
  struct Case {
    Event event;
    std::string json;
  } cases[] = {
      {{.Kind = "ready"}, R"({"kind":"ready"})"},
      {{}, R"({"kind":""})"},
      {{.Kind = "welcome", .Name = "Desk"}, R"({"kind":"welcome","name":"Desk"})"},
      {{.Kind = "k", .Key = SecretBytes{0xfb, 0xff}}, R"({"kind":"k","key":"+/8="})"},
      {{.Kind = "move", .X = 0.5, .Y = 1}, R"({"kind":"move","x":0.5,"y":1})"},
      {{.Kind = "move", .X = -0.0, .Y = 1e-7}, R"({"kind":"move","y":1e-7})"},
      {{.Kind = "move", .X = 1e21, .Y = 0.000001}, R"({"kind":"move","x":1e+21,"y":0.000001})"},
      {{.Kind = "key", .Code = -3, .Flags = std::numeric_limits<std::int64_t>::min()},
       R"({"kind":"key","code":-3,"flags":-9223372036854775808})"},
      {{.Kind = "text", .Text = "a\"<b>&\n\x01\xE2\x80\xA8\xff"},
       R"({"kind":"text","text":"a\"\u003cb\u003e\u0026\n\u0001\u2028\ufffd"})"},
      {{.Kind = "all", .Name = "n", .Key = SecretBytes{1}, .X = 0.25, .Y = 0.75, .Code = 7, .Flags = 9, .Text = "t"},
       R"({"kind":"all","name":"n","key":"AQ==","x":0.25,"y":0.75,"code":7,"flags":9,"text":"t"})"},
      {{.Kind = "hello", .Name = "v", .Video = "vp8"}, R"({"kind":"hello","name":"v","video":"vp8"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeEvent(c.event), c.json) << c.json;
  }
}

TEST(EncodeEvent, DeviceKeyIsFortyFourBase64Characters) {
  auto json = encodeEvent({.Kind = "welcome", .Key = SecretBytes(32, 0x5a)});
  ASSERT_TRUE(json);
  const auto start = json->find(R"("key":")") + 7;
  const auto end = json->find('"', start);
  EXPECT_EQ(end - start, 44u);
  EXPECT_EQ((*json)[end - 1], '=');
}

TEST(EncodeEvent, RefusesNonFiniteCoordinatesAndOversizedJson) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& event : {Event{.X = inf}, Event{.Y = -inf}, Event{.X = nan}}) {
    EXPECT_EQ(encodeEvent(event).error().text, "invalid event");
  }
  // {"kind":"text","text":"…"} is 25 bytes around the text.
  Event event{.Kind = "text", .Text = std::string(kMaxEventJson - 25, 'a')};
  ASSERT_EQ(encodeEvent(event).value().size(), kMaxEventJson);
  event.Text += 'a';
  EXPECT_EQ(encodeEvent(event).error().text, "invalid event");
  // Escapes count with their written length.
  event.Text = std::string((kMaxEventJson - 25) / 6 + 1, '<');
  EXPECT_EQ(encodeEvent(event).error().text, "invalid event");
}

TEST(Decode, RefusesWrongTagOrLength) {
  const std::string longest(kMaxEventJson, ' ');
  const Bytes cases[] = {
      {},
      {0},
      message("{}", 1),
      message("{}", 2),
      message("{}" + longest),  // 4099 bytes
      message(" " + longest),   // 4098 bytes
  };
  for (const auto& bytes : cases) {
    EXPECT_EQ(decode(bytes).error().text, "invalid message") << bytes.size();
  }
}

TEST(Decode, AcceptsTheLargestEventMessage) {
  const std::string json = R"({"kind":"text","text":")" + std::string(kMaxEventJson - 25, 'a') + "\"}";
  const auto bytes = message(json);
  ASSERT_EQ(bytes.size(), kMaxEventJson + 1);
  auto event = decode(bytes);
  ASSERT_TRUE(event) << event.error().text;
  EXPECT_EQ(event->Text.size(), kMaxEventJson - 25);
}

TEST(Decode, ReadsMembersByTheirRules) {
  struct Case {
    std::string json;
    Event event;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {" \t\r\n{ } \n", {}},
      {R"({"kind":"ready"})", {.Kind = "ready"}},
      {R"({"KIND":"ready"})", {.Kind = "ready"}},
      {R"({"Kind":"a","kInD":"b"})", {.Kind = "b"}},
      {R"({"kind":"a","KIND":"b","kind":"c"})", {.Kind = "c"}},
      {R"({"kind":"a","kind":null})", {}},
      {R"({"unknown":[1,{"kind":"x"}],"kind":"hello","other":{"a":[null]}})", {.Kind = "hello"}},
      {R"({"unknown":{"kind":"inner"},"kind":"outer"})", {.Kind = "outer"}},
      {R"({"extra":true,"more":"s","num":1.5})", {}},
      {R"({"name":null,"key":null,"x":null,"y":null,"code":null,"flags":null,"text":null})", {}},
      {R"({"key":"AQID"})", {.Key = {1, 2, 3}}},
      {R"({"key":""})", {}},
      {R"({"x":0.5,"y":-2})", {.X = 0.5, .Y = -2}},
      {R"({"x":1e3,"y":18446744073709551616})", {.X = 1000, .Y = 18446744073709551616.0}},
      {R"({"code":-9223372036854775808,"flags":9223372036854775807})",
       {.Code = std::numeric_limits<std::int64_t>::min(), .Flags = std::numeric_limits<std::int64_t>::max()}},
      {R"({"code":-0})", {}},
      {R"({"text":"\u003c\n\"\\\/\u00e9"})", {.Text = "<\n\"\\/\xC3\xA9"}},
      {"{\"name\":\"a\xff\xC0z\"}", {.Name = "a\xEF\xBF\xBD\xEF\xBF\xBDz"}},
      // A lone surrogate escape reads as U+FFFD; a proper pair as its character.
      {R"({"kind":"text","text":"\ud800"})", {.Kind = "text", .Text = "\xEF\xBF\xBD"}},
      {R"({"text":"a\uDC00\ud83d\ude00\udbff\ud800\u0041","n\ud800":1})",
       {.Text = "a\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD" "A"}},
      {R"({"text":"\\ud800"})", {.Text = "\\ud800"}},
      {R"({"kind":"hello","video":"vp8"})", {.Kind = "hello", .Video = "vp8"}},
      {R"({"VIDEO":"h265","video":null})", {}},
  };
  for (const auto& c : cases) {
    auto event = decode(message(c.json));
    ASSERT_TRUE(event) << c.json << ": " << event.error().text;
    EXPECT_EQ(*event, c.event) << c.json;
  }
}

TEST(Decode, RefusesValuesThatDoNotFit) {
  const char* cases[] = {
      R"([])",
      R"("kind")",
      R"(1)",
      R"(true)",
      R"({"kind":1})",
      R"({"KIND":null,"name":false})",
      R"({"text":["a"]})",
      R"({"name":{}})",
      R"({"key":"abc"})",
      R"({"key":"AQ"})",
      R"({"key":"A Q=="})",
      R"({"key":7})",
      R"({"x":"1"})",
      R"({"y":true})",
      R"({"x":1e400})",
      R"({"y":-1e400})",
      R"({"code":1.5})",
      R"({"code":1.0})",
      R"({"code":1e3})",
      R"({"flags":9223372036854775808})",
      R"({"flags":-9223372036854775809})",
      R"({"code":99999999999999999999999})",
      R"({"code":"1"})",
      R"({"video":true})",
      R"({"video":["vp8"]})",
      R"({"video":8})",
      R"({"kind":"a"} x)",
      R"({"kind":"a"}{})",
      R"({"kind":"a")",
      R"({kind:"a"})",
      R"({"kind":"a",})",
      R"({"kind":"\x"})",
      R"({"text":"\ud800\u12"})",
      R"({"text":"\udc00)",
      R"(nul)",
  };
  for (const char* json : cases) {
    auto event = decode(message(json));
    EXPECT_FALSE(event) << json;
    if (!event) {
      EXPECT_NE(event.error().text, "invalid message") << json;
    }
  }
}

TEST(Decode, ReportsTheParserErrorBeforeATypeError) {
  auto typeOnly = decode(message(R"({"kind":1})"));
  auto both = decode(message(R"({"kind":1,)"));
  ASSERT_FALSE(typeOnly);
  ASSERT_FALSE(both);
  EXPECT_NE(typeOnly.error(), both.error());
  EXPECT_NE(both.error().text.find("parse"), std::string::npos) << both.error().text;
}

TEST(Decode, ReadsWhatEncodeWrites) {
  const Event event{.Kind = "all", .Name = "n\xE2\x80\xA9<", .Key = SecretBytes(32, 0xC3), .X = 0.1, .Y = 1.0 / 3,
                    .Code = -42, .Flags = 5, .Text = "\t\"\\"};
  auto json = encodeEvent(event);
  ASSERT_TRUE(json);
  EXPECT_EQ(decode(message(*json)), event);
}

}  // namespace
}  // namespace orvalis
