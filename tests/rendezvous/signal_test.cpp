// The JSON form of a signal and its sealed message on the relay connection.
#include <gtest/gtest.h>

#include "core/random.h"
#include "pairing/keys.h"
#include "rendezvous/signal.h"
#include "support/memory_relay.h"

namespace orvalis {
namespace {

using testing::MemoryRelay;

const Bytes kSealKey(32, 0x11);

signal signalOf(std::initializer_list<std::uint8_t> challenge, SdpType type, std::string sdp) {
  signal s;
  std::ranges::copy(challenge, s.Challenge.begin());
  s.Description = {type, std::move(sdp)};
  return s;
}

signal sample() {
  signal s = signalOf({}, SdpType::answer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
  for (std::size_t i = 0; i < s.Challenge.size(); ++i) s.Challenge[i] = static_cast<std::uint8_t>(i * 11);
  return s;
}

// A sealed message as the viewer would make it: nonce, ciphertext, tag.
Bytes seal(std::string_view json, std::string_view label, const Bytes& key = kSealKey) {
  std::array<std::uint8_t, kNonceSize> nonce;
  EXPECT_TRUE(randomBytes(nonce));
  Bytes message(nonce.begin(), nonce.end());
  const Bytes sealed = box(key, label).seal(nonce, asBytes(json));
  message.insert(message.end(), sealed.begin(), sealed.end());
  return message;
}

Error authenticationError() {
  const std::array<std::uint8_t, kNonceSize> nonce{};
  const std::array<std::uint8_t, kTagSize> tag{};
  const auto opened = box(kSealKey, "offer").open(nonce, tag);
  return opened ? Error{} : opened.error();
}

TEST(SignalJson, IsWrittenExactly) {
  signal s = signalOf({}, SdpType::answer, "v=0\r\na=x:<&>\"\\/\x7f\tz\x01\xff\u2028");
  for (std::size_t i = 0; i < s.Challenge.size(); ++i) s.Challenge[i] = static_cast<std::uint8_t>(i == 23 ? 255 : i);
  EXPECT_EQ(writeSignalJson(s),
            R"({"Challenge":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,255],)"
            R"("Description":{"type":"answer","sdp":"v=0\r\na=x:\u003c\u0026\u003e\"\\/)"
            "\x7f"
            R"(\tz\u0001\ufffd\u2028"}})");
}

TEST(SignalJson, WritesEachTypeWord) {
  const std::vector<std::pair<SdpType, std::string>> cases = {
      {SdpType::offer, "offer"},       {SdpType::pranswer, "pranswer"}, {SdpType::answer, "answer"},
      {SdpType::rollback, "rollback"}, {SdpType::unset, "unknown"},
  };
  for (const auto& [type, word] : cases) {
    const auto json = writeSignalJson(signalOf({}, type, ""));
    EXPECT_NE(json.find(R"({"type":")" + word + R"(","sdp":""})"), std::string::npos) << json;
  }
}

struct ReadCase {
  std::string json;
  std::optional<signal> expected;  // none: an error
};

TEST(SignalJson, ReadsByTheReadingRules) {
  const std::vector<ReadCase> cases = {
      {writeSignalJson(sample()), sample()},
      {R"({"challenge":[1,2],"DESCRIPTION":{"TYPE":"OFFER","Sdp":"x"},"extra":{"a":[1]}})",
       signalOf({1, 2}, SdpType::offer, "x")},
      {"null", signal{}},
      {" \n{} \t", signal{}},
      {R"({"Challenge":[1,2,3,4,5,6,7,8,9,10]})", signalOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, SdpType::unset, "")},
      {R"({"Challenge":[null,5,0,255]})", signalOf({0, 5, 0, 255}, SdpType::unset, "")},
      {R"({"Challenge":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,2,"skipped",-1,1.5]})",
       signalOf({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, SdpType::unset, "")},
      {R"({"Challenge":[1,2,3],"Challenge":[4]})", signalOf({4}, SdpType::unset, "")},
      {R"({"Challenge":null,"Description":null})", signal{}},
      {R"({"Description":{"type":"Rollback","sdp":null}})", signalOf({}, SdpType::rollback, "")},
      {R"({"Description":{"type":"pRAnswer","ſdp":"long s"}})", signalOf({}, SdpType::pranswer, "long s")},
      {R"({"Description":{"sdp":"a"},"Description":{"type":"answer"}})", signalOf({}, SdpType::answer, "a")},
      {R"({"Description":{"type":"offer"},"description":null,"Description":{"sdp":"b"}})",
       signalOf({}, SdpType::offer, "b")},
      // Every occurrence of a repeated name is read in turn over the ones before.
      {R"({"Challenge":[1,2,3],"challenge":null,"CHALLENGE":[7,[8],{"a":9}]})", std::nullopt},
      {R"({"Challenge":[1,2,3],"challenge":null,"CHALLENGE":[7]})", signalOf({7}, SdpType::unset, "")},
      {R"({"Description":{"sdp":"a","SDP":"b","Sdp":null,"type":"offer","TYPE":"answer"}})",
       signalOf({}, SdpType::answer, "b")},
      {R"({"Description":{"type":"offer","type":"bad"},"Description":{"type":"offer"}})", std::nullopt},
      {R"({"x":{"Challenge":[1]},"y":[{"Description":{"sdp":"inner"}}],"Description":{"x":{"sdp":"z"}}})",
       signal{}},
      {R"({"Challenge":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,2,[["skipped"]],{"a":-1}]})",
       signalOf({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, SdpType::unset, "")},
      // A lone surrogate escape reads as U+FFFD; a proper pair as its character.
      {R"({"Description":{"sdp":"a\ud800b\uDC00c\ud800"}})",
       signalOf({}, SdpType::unset, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD")},
      {R"({"Description":{"sdp":"\ud83d\ude00\udbff\ud83d\ude00\ud800\u0041"}})",
       signalOf({}, SdpType::unset, "\xF0\x9F\x98\x80\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD" "A")},
      {R"({"Description":{"sdp":"\\ud800"},"x\udc00":1})", signalOf({}, SdpType::unset, "\\ud800")},
      {R"({"Challenge":[256]})", std::nullopt},
      {R"({"Challenge":[256],"Challenge":[1]})", std::nullopt},
      {R"({"Challenge":[1.0]})", std::nullopt},
      {R"({"Challenge":[1e2]})", std::nullopt},
      {R"({"Challenge":[-1]})", std::nullopt},
      {R"({"Challenge":[-0]})", std::nullopt},
      {R"({"Challenge":["1"]})", std::nullopt},
      {R"({"Challenge":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX"})", std::nullopt},
      {R"({"Description":{"type":null}})", std::nullopt},
      {R"({"Description":{"type":"unknown"}})", std::nullopt},
      {R"({"Description":{"type":1}})", std::nullopt},
      {R"({"Description":{"sdp":5}})", std::nullopt},
      {R"({"Description":"offer"})", std::nullopt},
      {R"({"Description":{"sdp":"\ud800\u00"}})", std::nullopt},
      {R"({"Description":{"sdp":"\ud800\"}})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"({}{})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("signal")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test : cases) {
    auto read = readSignalJson(test.json);
    if (test.expected) {
      ASSERT_TRUE(read) << test.json << ": " << read.error().text;
      EXPECT_EQ(*read, *test.expected) << test.json;
    } else {
      EXPECT_FALSE(read) << test.json;
    }
  }
}

class SealedSignalTest : public ::testing::Test {
 protected:
  ScopePtr scope = Scope::root();
  MemoryRelay relay;
};

TEST_F(SealedSignalTest, OpensWhatWasSealedUnderTheSameKeyAndLabel) {
  ASSERT_TRUE(writeSignal(scope, relay, kSealKey, "answer", sample()));
  ASSERT_TRUE(writeSignal(scope, relay, kSealKey, "answer", sample()));
  const auto written = relay.written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].size(), writeSignalJson(sample()).size() + kNonceSize + kTagSize);
  EXPECT_FALSE(std::equal(written[0].begin(), written[0].begin() + kNonceSize, written[1].begin()));
  for (const auto& message : written) {
    MemoryRelay incoming;
    incoming.deliver(message);
    auto read = readSignal(scope, incoming, kSealKey, "answer");
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, sample());
  }
}

TEST_F(SealedSignalTest, SendsUpTo8192BytesAndNothingBeyond) {
  const std::size_t emptyJson = writeSignalJson(signalOf({}, SdpType::answer, "")).size();
  for (const std::size_t json : {std::size_t{8'164}, std::size_t{8'165}}) {
    MemoryRelay out;
    const auto s = signalOf({}, SdpType::answer, std::string(json - emptyJson, 'a'));
    ASSERT_EQ(writeSignalJson(s).size(), json);
    auto sent = writeSignal(scope, out, kSealKey, "answer", s);
    if (json == 8'164) {
      ASSERT_TRUE(sent) << sent.error().text;
      ASSERT_EQ(out.written().size(), 1u);
      EXPECT_EQ(out.written()[0].size(), kMaxRelayMessage);
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text, "too many network candidates");
      EXPECT_TRUE(out.written().empty());
    }
  }
}

TEST_F(SealedSignalTest, PassesTheConnectionsErrorsOn) {
  relay.closeNow();
  auto sent = writeSignal(scope, relay, kSealKey, "answer", sample());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "relay closed");
  auto read = readSignal(scope, relay, kSealKey, "offer");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "relay closed");
}

struct RefusedCase {
  std::string name;
  Bytes message;
  bool binary;
  Error error;
};

TEST_F(SealedSignalTest, RefusesMessagesThatDoNotOpen) {
  const Bytes good = seal(writeSignalJson(sample()), "offer");
  const auto altered = [&](std::size_t at) {
    Bytes copy = good;
    copy[at] ^= 0x01;
    return copy;
  };
  const Error invalid{"invalid signaling"};
  std::vector<RefusedCase> cases = {
      {"text", good, false, invalid},
      {"other label", seal(writeSignalJson(sample()), "answer"), true, authenticationError()},
      {"other key", seal(writeSignalJson(sample()), "offer", Bytes(32, 0x12)), true, authenticationError()},
      {"nonce altered", altered(0), true, authenticationError()},
      {"body altered", altered(kNonceSize + 3), true, authenticationError()},
      {"tag altered", altered(good.size() - 1), true, authenticationError()},
  };
  for (std::size_t size = 0; size < kNonceSize + kTagSize; ++size)
    cases.push_back({std::to_string(size) + " bytes", Bytes(good.begin(), good.begin() + size), true,
                     size < kNonceSize ? invalid : authenticationError()});
  for (const auto& test : cases) {
    MemoryRelay incoming;
    incoming.deliver(test.message, test.binary);
    auto read = readSignal(scope, incoming, kSealKey, "offer");
    ASSERT_FALSE(read) << test.name;
    EXPECT_EQ(read.error(), test.error) << test.name;
  }
}

TEST_F(SealedSignalTest, ReadsTheOpenedJsonByTheReadingRules) {
  relay.deliver(seal("null", "offer"));
  relay.deliver(seal(R"({"Challenge":[300]})", "offer"));
  auto empty = readSignal(scope, relay, kSealKey, "offer");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, signal{});
  auto broken = readSignal(scope, relay, kSealKey, "offer");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text, "invalid signaling");
  EXPECT_NE(broken.error(), authenticationError());
}

}  // namespace
}  // namespace orvalis
