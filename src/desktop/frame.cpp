#include "desktop/frame.h"

#include <algorithm>

namespace orvalis {

namespace {

// Rows sampled ahead of the encoder at a time: two of the 16-row steps in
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
  runs_ = columnRuns(columns_);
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
  static const ConvertRow convertRow = bestConvertRow();
  for (std::int64_t y = first; y < first + count; ++y) {
    convertRow(buffer + static_cast<std::size_t>(rows_[y]) * w * 4, columns, outW, out + (y - first) * outW * 4);
  }
}

void FrameEncoder::pickRows(const std::uint8_t* buffer, std::int64_t w, std::int64_t first, std::int64_t count,
                            const std::uint8_t** out) {
  const std::size_t stride = static_cast<std::size_t>(w) * 4;
  if (out_.width == w) {
    // Nothing shrinks (the height only with the width): the screen's own rows.
    for (std::int64_t i = 0; i < count; ++i) out[i] = buffer + static_cast<std::size_t>(rows_[first + i]) * stride;
    return;
  }
  static const ConvertRow gatherRow = bestGatherRow();
  // Runs of two pixels or more on average are copied as runs.
  const bool byRuns = static_cast<std::int64_t>(runs_.size()) * 2 <= out_.width;
  const std::size_t outStride = static_cast<std::size_t>(out_.width) * 4;
  for (std::int64_t i = 0; i < count; ++i) {
    std::uint8_t* row = band_.data() + static_cast<std::size_t>(i) * outStride;
    const std::uint8_t* source = buffer + static_cast<std::size_t>(rows_[first + i]) * stride;
    if (byRuns) {
      pickRow(source, runs_, row);
    } else {
      gatherRow(source, columns_.data(), out_.width, row);
    }
    out[i] = row;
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
  // The same pixels as scale() makes, in the captured byte order, which the
  // encoder converts as it reads them; a shrunken frame is sampled a band at
  // a time just ahead of the encoder instead of into a whole image first.
  if (out_.width != w) band_.resize(static_cast<std::size_t>(kBandRows * out_.width * 4));
  return jpeg_.compressRows(out_.width, out_.height, PixelOrder::bgrx, kBandRows,
                            [&](std::int64_t first, std::int64_t count, const std::uint8_t** out) {
                              pickRows(buffer.data(), w, first, count, out);
                            });
}

Result<Bytes> bgra(std::span<const std::uint8_t> buffer, std::int64_t w, std::int64_t h) {
  FrameEncoder encoder;
  return encoder.bgra(buffer, w, h);
}

}  // namespace orvalis
