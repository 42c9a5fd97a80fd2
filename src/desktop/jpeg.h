#pragma once
// JPEG encoding of the frames: baseline, quality 76, YCbCr 4:2:0, the standard
// tables. One encoder is kept per desktop so that the library's state and the
// output buffer are reused from frame to frame.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace orvalis {

// Pixels in the order red, green, blue, alpha; rows top to bottom, stride 4·width.
struct Image {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> pixels;
};

inline constexpr int kJpegQuality = 76;

// The byte order of the 4-byte pixels handed to the encoder: red, green, blue
// and alpha as in Image, or blue, green, red and an unused byte as a screen
// is captured. The library converts either to YCbCr with the same arithmetic,
// so one picture gives the same file in both.
enum class PixelOrder { rgba, bgrx };

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // One complete JPEG file; the library's own message when it refuses the image
  // (an empty image among them).
  Result<Bytes> compress(const Image& image);

  // The same encoding for a picture of width × height whose rows are found a
  // band at a time: `rows(first, count, out)` points out[0..count-1] at rows
  // first..first+count-1 (count at most bandRows), 4·width bytes each in
  // `order`, valid until its next call. Rows may lie anywhere: in the captured
  // screen itself, or made just before the encoder reads them, while they are
  // still in the cache.
  using Rows = std::function<void(std::int64_t first, std::int64_t count, const std::uint8_t** out)>;
  Result<Bytes> compressRows(std::int64_t width, std::int64_t height, PixelOrder order, std::int64_t bandRows,
                             const Rows& rows);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// compress with an encoder of its own.
Result<Bytes> compress(const Image& image);

}  // namespace orvalis
