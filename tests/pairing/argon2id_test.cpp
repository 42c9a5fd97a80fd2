#include "pairing/argon2id.h"

#include <gtest/gtest.h>

namespace orvalis {
namespace {

TEST(Argon2id, MatchesTheRfc9106TestVector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associatedData(12, 0x04);
  const auto tag = argon2id({.passes = 3, .memoryKiB = 32, .lanes = 4, .outputSize = 32},
                            {.password = password, .salt = salt, .secret = secret, .associatedData = associatedData});
  ASSERT_TRUE(tag) << tag.error().text;
  EXPECT_EQ(hexLower(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, ReportsParametersOutOfRange) {
  const Bytes password(8, 0x01), salt(4, 0x02);  // libargon2 wants at least 8 bytes of salt
  const auto tag = argon2id({.passes = 1, .memoryKiB = 8, .lanes = 1, .outputSize = 32}, {.password = password, .salt = salt});
  ASSERT_FALSE(tag);
  EXPECT_FALSE(tag.error().text.empty());
}

}  // namespace
}  // namespace orvalis
