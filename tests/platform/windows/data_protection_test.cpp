#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/windows/data_protection.h"

namespace orvalis::platform {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Dpapi, SealedBytesComeBackOnlyUnaltered) {
  const Dpapi dpapi;
  const auto plaintext = bytesOf(R"([{"Name":"My laptop","Key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}])");
  const auto blob = crypt(dpapi, plaintext, true);
  ASSERT_TRUE(blob) << blob.error().text;
  // Sealed, not merely wrapped: the plaintext does not appear in the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), plaintext.begin() + 2, plaintext.begin() + 18), blob->end());

  const auto opened = crypt(dpapi, *blob, false);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_TRUE(std::ranges::equal(*opened, plaintext));

  // Each seal is fresh, and each opens to the same bytes.
  const auto again = crypt(dpapi, plaintext, true);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_TRUE(crypt(dpapi, *again, false));

  // A flipped bit anywhere in the sealed part, or a cut, is refused with the
  // system's reason.
  for (const std::size_t at : {blob->size() / 2, blob->size() - 20, blob->size() - 1}) {
    auto tampered = *blob;
    tampered[at] ^= 0x01;
    const auto refused = crypt(dpapi, tampered, false);
    ASSERT_FALSE(refused) << "bit flipped at " << at << " of " << blob->size();
    EXPECT_FALSE(refused.error().text.empty());
  }
  const std::vector<std::uint8_t> cut(blob->begin(), blob->end() - 1);
  EXPECT_FALSE(crypt(dpapi, cut, false));
  EXPECT_FALSE(crypt(dpapi, bytesOf("not a sealed record"), false));
}

TEST(Dpapi, EmptyInputIsAnEmptyRecordBothWays) {
  const Dpapi dpapi;
  for (const bool protect : {true, false}) {
    const auto result = crypt(dpapi, {}, protect);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kEmptyRecord);
  }
}

}  // namespace
}  // namespace orvalis::platform
