#include "desktop/frame.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

FrameSize frameSize(std::int64_t w, std::int64_t h) {
  const double scale = std::max({1.0, static_cast<double>(w) / kMaxFrameWidth,
                                 static_cast<double>(h) / kMaxFrameHeight});
  return {static_cast<std::int64_t>(static_cast<double>(w) / scale),
          static_cast<std::int64_t>(static_cast<double>(h) / scale)};
}

void FrameEncoder::prepareTables(std::int64_t w, std::int64_t h) {
  if (w == tableW_ && h == tableH_) return;
  const FrameSize out = frameSize(w, h);
  columns_.resize(static_cast<std::size_t>(out.width));
  for (std::int64_t x = 0; x < out.width; ++x) columns_[x] = static_cast<std::uint32_t>((x * w) / out.width * 4);
  rows_.resize(static_cast<std::size_t>(out.height));
  for (std::int64_t y = 0; y < out.height; ++y) rows_[y] = static_cast<std::uint32_t>((y * h) / out.height);
  image_.width = out.width;
  image_.height = out.height;
  image_.pixels.resize(static_cast<std::size_t>(out.width * out.height * 4));
  tableW_ = w;
  tableH_ = h;
}

Status FrameEncoder::scale(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  if (!screenSizeSupported(w, h) || buffer.size() < static_cast<std::size_t>(4 * w * h))
    return fail("unsupported screen size");
  prepareTables(w, h);

  const std::int64_t outW = image_.width;
  const std::uint32_t* columns = columns_.data();
  const bool sameWidth = outW == w;  // every column kept: a straight conversion
  for (std::int64_t y = 0; y < image_.height; ++y) {
    const std::uint8_t* src = buffer.data() + static_cast<std::size_t>(rows_[y]) * w * 4;
    std::uint8_t* dst = image_.pixels.data() + static_cast<std::size_t>(y * outW * 4);
    if (sameWidth) {
      for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, opaqueRgba(load32(src + 4 * x)));
    } else {
      for (std::int64_t x = 0; x < outW; ++x) store32(dst + 4 * x, opaqueRgba(load32(src + columns[x])));
    }
  }
  return {};
}

Result<Bytes> FrameEncoder::bgra(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  if (auto scaled = scale(buffer, w, h); !scaled) return fail(scaled.error());
  return jpeg_.compress(image_);
}

Result<Bytes> bgra(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  FrameEncoder encoder;
  return encoder.bgra(buffer, w, h);
}

}  // namespace pc
