#pragma once
// A clock reading painted into the top of the screen, read back from a
// decoded picture: 24 bits of a steady-clock millisecond count as a row of
// black and white blocks across the top band, each 1/32 of the width, with a
// white block and a black one after them to tell a stamp from anything else.
// Both ends on one machine read the same steady clock, so the difference is
// the time from painting to decoding (glass to glass, drawing included).
#include <cstdint>
#include <optional>
#include <span>

namespace orvalis::viewer {

inline constexpr int kStampBits = 24;
inline constexpr int kStampBlocks = kStampBits + 2;
inline constexpr int kStampColumns = 32;
// The band's height is 1/40 of the screen's.
inline constexpr int kStampRows = 40;

// Which blocks are white for `milliseconds`.
inline bool stampBlockWhite(std::uint32_t milliseconds, int block) {
  if (block < kStampBits) return (milliseconds >> block) & 1;
  return block == kStampBits;
}

// The stamp in an RGBA picture, or nothing when the band holds none.
inline std::optional<std::uint32_t> readStamp(std::span<const std::uint8_t> rgba, std::int64_t width,
                                              std::int64_t height) {
  if (width < kStampColumns * 2 || height < kStampRows * 2 ||
      rgba.size() < static_cast<std::size_t>(4 * width * height)) {
    return std::nullopt;
  }
  const std::int64_t y = height / kStampRows / 2;
  std::uint32_t value = 0;
  for (int block = 0; block < kStampBlocks; ++block) {
    const std::int64_t x = (2 * block + 1) * width / (2 * kStampColumns);
    const auto* pixel = &rgba[static_cast<std::size_t>(4 * (y * width + x))];
    const int level = (pixel[0] + pixel[1] + pixel[2]) / 3;
    if (level > 64 && level < 192) return std::nullopt;  // neither black nor white
    const bool white = level >= 192;
    if (block < kStampBits) {
      value |= static_cast<std::uint32_t>(white) << block;
    } else if (white != (block == kStampBits)) {
      return std::nullopt;
    }
  }
  return value;
}

// Milliseconds from `painted` to `now`, both 24-bit readings.
inline std::uint32_t stampAge(std::uint32_t painted, std::uint32_t now) {
  return (now - painted) & ((1u << kStampBits) - 1);
}

}  // namespace orvalis::viewer
