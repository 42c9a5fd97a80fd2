#pragma once
// JPEG encoding of the opaque RGBA frames: baseline, quality 76, YCbCr 4:2:0,
// the standard tables. One encoder is kept per desktop so that the library's
// state and the output buffer are reused from frame to frame.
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

class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // One complete JPEG file; the library's own message when it refuses the image
  // (an empty image among them).
  Result<Bytes> compress(const Image& image);

  // The same encoding for a picture of width × height produced a band at a
  // time: `band(first, count)` returns rows first..first+count-1 (count at most
  // bandRows) as RGBA rows of stride 4·width, valid until its next call. Rows
  // made just before the encoder reads them are still in the cache.
  using Band = std::function<const std::uint8_t*(std::int64_t first, std::int64_t count)>;
  Result<Bytes> compressBands(std::int64_t width, std::int64_t height, std::int64_t bandRows, const Band& band);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// compress with an encoder of its own.
Result<Bytes> compress(const Image& image);

}  // namespace orvalis
