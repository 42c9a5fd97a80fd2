#include <gtest/gtest.h>

#include <algorithm>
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

TEST(PixelRows, ColumnRunsOfAFixedShrinkRepeatOnePattern) {
  std::vector<std::uint32_t> columns(1600);
  for (std::uint32_t x = 0; x < 1600; ++x) columns[x] = x * 1920 / 1600 * 4;
  const auto runs = columnRuns(columns);
  ASSERT_EQ(runs.size(), 320u);
  for (std::uint32_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i], (ColumnRun{6 * i, 5 * i, 5})) << i;
  EXPECT_TRUE(columnRuns({}).empty());
  const std::vector<std::uint32_t> repeated = {0, 0, 4, 12, 16, 20, 4};
  EXPECT_EQ(columnRuns(repeated), (std::vector<ColumnRun>{{0, 0, 1}, {0, 1, 2}, {3, 3, 3}, {1, 6, 1}}));
}

TEST(PixelRows, PickedRowHoldsEachSampledPixelUnchanged) {
  std::uint32_t seed = 11;
  std::vector<std::uint8_t> src(4 * 3840);
  for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  // Shrinks whose runs are long, short, single pixels, and every pixel kept.
  for (auto [inW, outW] : {std::pair<std::uint32_t, std::uint32_t>{1920, 1600}, {2560, 1600}, {3840, 1600},
                           {1601, 1599}, {3000, 17}, {7, 7}, {5, 1}}) {
    std::vector<std::uint32_t> columns(outW);
    for (std::uint32_t x = 0; x < outW; ++x) columns[x] = x * inW / outW * 4;
    std::vector<std::uint8_t> want(4 * outW + 8, 0xEE), got(4 * outW + 8, 0xEE);
    for (std::uint32_t x = 0; x < outW; ++x)
      for (int c = 0; c < 4; ++c) want[4 * x + c] = src[columns[x] + c];
    pickRow(src.data(), columnRuns(columns), got.data());
    EXPECT_EQ(got, want) << inW << " to " << outW << " by runs";
    for (const ConvertRow gather : {ConvertRow{&gatherRowPlain}, avx2GatherRow()}) {
      if (gather == nullptr) continue;  // no AVX2 on this processor
      std::fill(got.begin(), got.end(), 0xEE);
      gather(src.data(), columns.data(), outW, got.data());
      EXPECT_EQ(got, want) << inW << " to " << outW << (gather == &gatherRowPlain ? " plain" : " vector");
    }
  }
}

}  // namespace
}  // namespace orvalis
