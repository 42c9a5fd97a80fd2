#include "pairing/keys.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>

namespace orvalis {
namespace {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes countingKey() {
  Bytes key(32);
  std::iota(key.begin(), key.end(), 0);
  return key;
}

const std::array<std::uint8_t, kNonceSize> kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(Derive, IsHmacSha256OfPrefixAndLabelAsOneMessage) {
  // Computed independently, with the key 00 01 .. 1f:
  //   printf 'orvalis-pc-v1/room' | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102..1f
  struct Case {
    const char* label;
    const char* subkey;
  } cases[] = {
      {"room", "902a7d996280ec6333e8c3fb38df088a1d0db4f1dae162cf8f489955e1291e0f"},
      {"offer", "c72239807afdb24f48d3f37749e5cd8dfec3457c16a22712b0a18715f6bfb191"},
      {"answer", "8ffd36478c6365876beb2a813a0ba47fdc0e84e8f6b99327b3c79968766934e5"},
  };
  const Bytes key = countingKey();
  for (const auto& c : cases) EXPECT_EQ(hexLower(derive(key, c.label)), c.subkey) << c.label;
}

TEST(Derive, DiffersPerKeyAndIsStable) {
  const Bytes key = countingKey(), other(32, 0xAB);
  EXPECT_EQ(derive(key, "room"), derive(key, "room"));
  EXPECT_NE(derive(key, "room"), derive(other, "room"));
  EXPECT_EQ(hexLower(derive(other, "room")), "9fac44e3c2a76bbee43169b28dcfc471ec3a0fcdc47b53c58425dbef1161c91f");
}

TEST(Box, SealsAsStandardAes256Gcm) {
  // Test case 15 of the published GCM test vectors (AES-256, 96-bit IV, no additional data).
  Subkey key;
  const Bytes keyBytes = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  const Bytes nonce = fromHex("cafebabefacedbaddecaf888");
  const Bytes plaintext = fromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c";
  const std::span<const std::uint8_t, kNonceSize> iv(nonce.data(), kNonceSize);
  const Bytes sealed = Box(key).seal(iv, plaintext);
  EXPECT_EQ(hexLower(sealed), expected);
  EXPECT_EQ(Box(key).open(iv, sealed), plaintext);
}

TEST(Box, OpensOnlyWithTheSameKeyAndLabel) {
  const Bytes key = countingKey(), other(32, 0xAB);
  const Bytes sealed = box(key, "offer").seal(kNonce, asBytes("{\"sdp\":\"v=0\"}"));
  EXPECT_EQ(asText(box(key, "offer").open(kNonce, sealed).value()), "{\"sdp\":\"v=0\"}");
  for (const auto& wrong : {box(key, "answer"), box(key, "room"), box(other, "offer")}) {
    const auto opened = wrong.open(kNonce, sealed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, "message authentication failed");
  }
}

TEST(Box, RejectsAnyAlteredByte) {
  const Box sealer = box(countingKey(), "answer");
  const Bytes sealed = sealer.seal(kNonce, asBytes("answer body"));
  ASSERT_EQ(sealed.size(), 11 + kTagSize);
  for (std::size_t i = 0; i < kNonce.size(); ++i) {
    auto nonce = kNonce;
    nonce[i] ^= 0x01;
    EXPECT_FALSE(sealer.open(nonce, sealed)) << "nonce byte " << i;
  }
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes altered = sealed;
    altered[i] ^= 0x80;
    EXPECT_FALSE(sealer.open(kNonce, altered)) << "sealed byte " << i;
  }
  EXPECT_FALSE(sealer.open(kNonce, std::span(sealed).first(sealed.size() - 1)));
  EXPECT_FALSE(sealer.open(kNonce, std::span(sealed).first(kTagSize - 1)));
}

TEST(Box, SealsAnEmptyMessageAsATagAlone) {
  const Box sealer = box(countingKey(), "offer");
  const Bytes sealed = sealer.seal(kNonce, {});
  EXPECT_EQ(sealed.size(), kTagSize);
  EXPECT_EQ(sealer.open(kNonce, sealed), Bytes{});
}

}  // namespace
}  // namespace orvalis
