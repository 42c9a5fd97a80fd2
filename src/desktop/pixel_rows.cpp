#include "desktop/pixel_rows.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvalis {

namespace {

// Blue, green, red, unused (as a little-endian word) to red, green, blue, 255.
inline std::uint32_t opaqueRgba(std::uint32_t bgrx) {
  return 0xFF000000u | ((bgrx & 0xFFu) << 16) | (bgrx & 0xFF00u) | ((bgrx >> 16) & 0xFFu);
}

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

void convertRowPlain(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst) {
  if (columns == nullptr) {
    for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, opaqueRgba(load32(src + 4 * x)));
  } else {
    for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, opaqueRgba(load32(src + columns[x])));
  }
}

namespace {

#if defined(__x86_64__)
// Eight pixels at a time: a gather of the sampled pixels, then (to convert)
// one byte shuffle.
template <bool kConvert>
__attribute__((target("avx2"))) void sampleRowAvx2(const std::uint8_t* src, const std::uint32_t* columns,
                                                   std::int64_t outW, std::uint8_t* dst) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                         2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::int64_t x = 0;
  for (; x + 8 <= outW; x += 8) {
    __m256i v;
    if (columns == nullptr) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    } else {
      const __m256i offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + x));
      v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(src), offsets, 1);
    }
    if constexpr (kConvert) v = _mm256_or_si256(_mm256_shuffle_epi8(v, order), opaque);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), v);
  }
  for (; x < outW; ++x) {
    const std::uint32_t pixel = load32(src + (columns == nullptr ? 4 * x : columns[x]));
    store32(dst + 4 * x, kConvert ? opaqueRgba(pixel) : pixel);
  }
}

void convertRowAvx2(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst) {
  sampleRowAvx2<true>(src, columns, outW, dst);
}

void gatherRowAvx2(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst) {
  sampleRowAvx2<false>(src, columns, outW, dst);
}
#endif

}  // namespace

std::vector<ColumnRun> columnRuns(std::span<const std::uint32_t> columns) {
  std::vector<ColumnRun> runs;
  for (std::size_t x = 0; x < columns.size(); ++x) {
    const std::uint32_t source = columns[x] / 4;
    if (!runs.empty() && runs.back().source + runs.back().length == source) {
      ++runs.back().length;
    } else {
      runs.push_back({source, static_cast<std::uint32_t>(x), 1});
    }
  }
  return runs;
}

void pickRow(const std::uint8_t* src, std::span<const ColumnRun> runs, std::uint8_t* dst) {
  for (const ColumnRun& run : runs) {
    const std::uint8_t* from = src + std::size_t{run.source} * 4;
    std::uint8_t* to = dst + std::size_t{run.output} * 4;
    const std::size_t bytes = std::size_t{run.length} * 4;
    if (bytes < 16) {
      for (std::size_t i = 0; i < bytes; i += 4) std::memcpy(to + i, from + i, 4);
      continue;
    }
    // 16-byte moves, the last one overlapping the one before: a run of five
    // pixels is two moves.
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) std::memcpy(to + i, from + i, 16);
    if (i < bytes) std::memcpy(to + bytes - 16, from + bytes - 16, 16);
  }
}

ConvertRow avx2ConvertRow() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &convertRowAvx2;
#endif
  return nullptr;
}

void gatherRowPlain(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst) {
  for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, load32(src + columns[x]));
}

ConvertRow avx2GatherRow() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &gatherRowAvx2;
#endif
  return nullptr;
}

ConvertRow bestGatherRow() {
  const ConvertRow avx2 = avx2GatherRow();
  return avx2 != nullptr ? avx2 : &gatherRowPlain;
}

ConvertRow bestConvertRow() {
  const ConvertRow avx2 = avx2ConvertRow();
  return avx2 != nullptr ? avx2 : &convertRowPlain;
}

}  // namespace orvalis
