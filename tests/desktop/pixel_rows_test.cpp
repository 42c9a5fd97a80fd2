#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "desktop/pixel_rows.h"

namespace orvalis {
namespace {

TEST(PixelRows, PlainReordersAndMakesOpaque) {
  const std::vector<std::uint8_t> src = {0x10, 0x20, 0x30, 0x00, 0x01, 0x02, 0x03, 0x77};
  const std::vector<std::uint32_t> columns = {4, 0, 4};
  std::vector<std::uint8_t> out(12);
  convertRowPlain(src.data(), columns.data(), 3, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x03, 0x02, 0x01, 0xFF, 0x30, 0x20, 0x10, 0xFF, 0x03, 0x02, 0x01, 0xFF}));
  convertRowPlain(src.data(), nullptr, 2, out.data());
  EXPECT_EQ(out[0], 0x30);
  EXPECT_EQ(out[7], 0xFF);
}

TEST(PixelRows, VectorVersionGivesThePlainBytes) {
  const ConvertRow avx2 = avx2ConvertRow();
  if (avx2 == nullptr) GTEST_SKIP() << "no AVX2 on this processor";
  std::uint32_t seed = 7;
  std::vector<std::uint8_t> src(4 * 3000);
  for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (std::int64_t outW : {0, 1, 7, 8, 9, 15, 16, 17, 1599, 1600}) {
    std::vector<std::uint32_t> columns(outW);
    for (std::int64_t x = 0; x < outW; ++x) columns[x] = static_cast<std::uint32_t>(x * 3000 / outW * 4);
    const std::uint32_t* tables[] = {nullptr, columns.data()};
    for (const std::uint32_t* table : tables) {
      std::vector<std::uint8_t> plain(4 * outW + 4, 0xEE), vector(4 * outW + 4, 0xEE);
      convertRowPlain(src.data(), table, outW, plain.data());
      avx2(src.data(), table, outW, vector.data());
      EXPECT_EQ(vector, plain) << outW << (table ? " sampled" : " straight");
    }
  }
}

}  // namespace
}  // namespace orvalis
