#pragma once
// The inner loops of framing. The encoder takes captured rows as they are, so
// a frame's row is only sampled: its pixels copied, as runs of neighbours. The
// image that tests and benchmarks look at is also converted from blue-green-red
// to opaque red-green-blue-alpha: a vector version where the processor has
// AVX2, the plain one elsewhere; both give the same bytes.
#include <cstdint>
#include <span>
#include <vector>

namespace orvalis {

// Output pixel x comes from the source pixel at byte offset columns[x]; a null
// table takes the pixels in order (a row that keeps its width).
using ConvertRow = void (*)(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW,
                            std::uint8_t* dst);

void convertRowPlain(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst);
// The AVX2 version, or null where the processor lacks it.
ConvertRow avx2ConvertRow();
ConvertRow bestConvertRow();

// Output pixels [output, output + length) are source pixels [source, source + length).
struct ColumnRun {
  std::uint32_t source = 0;
  std::uint32_t output = 0;
  std::uint32_t length = 0;
  bool operator==(const ColumnRun&) const = default;
};

// The runs of a table of byte offsets (as ConvertRow takes): a fixed shrink
// repeats a short pattern, 1920 to 1600 pixels keeps five of every six.
std::vector<ColumnRun> columnRuns(std::span<const std::uint32_t> columns);

// One sampled row, its pixels copied unchanged.
void pickRow(const std::uint8_t* src, std::span<const ColumnRun> runs, std::uint8_t* dst);

// The same by a table of byte offsets (never null), one pixel at a time: the
// faster way where runs are mostly single pixels (a shrink to less than half).
// A vector version where the processor has AVX2; both give the same bytes.
void gatherRowPlain(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst);
ConvertRow avx2GatherRow();
ConvertRow bestGatherRow();

}  // namespace orvalis
