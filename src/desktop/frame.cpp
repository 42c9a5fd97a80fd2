#include "desktop/frame.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pc {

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

// One output row: each pixel from the byte offset its column table gives
// (null: the row is copied straight), reordered and made opaque.
void convertRowPlain(const std::uint8_t* src, const std::uint32_t* columns, std::int64_t outW, std::uint8_t* dst) {
  if (columns == nullptr) {
    for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, opaqueRgba(load32(src + 4 * x)));
  } else {
    for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, opaqueRgba(load32(src + columns[x])));
  }
}

#if defined(__x86_64__)
// Eight pixels at a time: a gather of the sampled pixels, one byte shuffle.
__attribute__((target("avx2"))) void convertRowAvx2(const std::uint8_t* src, const std::uint32_t* columns,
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
    v = _mm256_or_si256(_mm256_shuffle_epi8(v, order), opaque);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), v);
  }
  convertRowPlain(src + (columns == nullptr ? 4 * x : 0), columns == nullptr ? nullptr : columns + x, outW - x,
                  dst + 4 * x);
}
#endif

using ConvertRow = void (*)(const std::uint8_t*, const std::uint32_t*, std::int64_t, std::uint8_t*);

ConvertRow pickConvertRow() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return &convertRowAvx2;
#endif
  return &convertRowPlain;
}

const ConvertRow convertRow = pickConvertRow();

// Rows converted ahead of the encoder at a time: two of the 16-row steps in
// which it takes 4:2:0 input.
constexpr std::int64_t kBandRows = 32;

}  // namespace

FrameSize frameSize(std::int64_t w, std::int64_t h) {
  const double scale = std::max({1.0, static_cast<double>(w) / kMaxFrameWidth,
                                 static_cast<double>(h) / kMaxFrameHeight});
  return {static_cast<std::int64_t>(static_cast<double>(w) / scale),
          static_cast<std::int64_t>(static_cast<double>(h) / scale)};
}

void FrameEncoder::prepareTables(std::int64_t w, std::int64_t h) {
  if (w == tableW_ && h == tableH_) return;
  out_ = frameSize(w, h);
  columns_.resize(static_cast<std::size_t>(out_.width));
  for (std::int64_t x = 0; x < out_.width; ++x) columns_[x] = static_cast<std::uint32_t>((x * w) / out_.width * 4);
  rows_.resize(static_cast<std::size_t>(out_.height));
  for (std::int64_t y = 0; y < out_.height; ++y) rows_[y] = static_cast<std::uint32_t>((y * h) / out_.height);
  tableW_ = w;
  tableH_ = h;
}

void FrameEncoder::convertRows(const std::uint8_t* buffer, std::int64_t w, std::int64_t first, std::int64_t count,
                               std::uint8_t* out) const {
  const std::int64_t outW = out_.width;
  // Every column kept: a straight conversion without the table.
  const std::uint32_t* columns = outW == w ? nullptr : columns_.data();
  for (std::int64_t y = first; y < first + count; ++y) {
    convertRow(buffer + static_cast<std::size_t>(rows_[y]) * w * 4, columns, outW, out + (y - first) * outW * 4);
  }
}

Status FrameEncoder::scale(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  if (!screenSizeSupported(w, h) || buffer.size() < static_cast<std::size_t>(4 * w * h))
    return fail("unsupported screen size");
  prepareTables(w, h);
  image_.width = out_.width;
  image_.height = out_.height;
  image_.pixels.resize(static_cast<std::size_t>(out_.width * out_.height * 4));
  convertRows(buffer.data(), w, 0, out_.height, image_.pixels.data());
  return {};
}

Result<Bytes> FrameEncoder::bgra(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  if (!screenSizeSupported(w, h) || buffer.size() < static_cast<std::size_t>(4 * w * h))
    return fail("unsupported screen size");
  prepareTables(w, h);
  // The same pixels as scale() makes, converted a band at a time just ahead of
  // the encoder instead of into a whole image first.
  band_.resize(static_cast<std::size_t>(kBandRows * out_.width * 4));
  return jpeg_.compressBands(out_.width, out_.height, kBandRows, [&](std::int64_t first, std::int64_t count) {
    convertRows(buffer.data(), w, first, count, band_.data());
    return static_cast<const std::uint8_t*>(band_.data());
  });
}

Result<Bytes> bgra(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  FrameEncoder encoder;
  return encoder.bgra(buffer, w, h);
}

}  // namespace pc
