#include "jpeg_stamp.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "clock_stamp.h"

namespace orvalis::viewer {
namespace {

struct Errors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void errorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1); }

}  // namespace

// Decodes only the rows of the stamp's band, as RGBA, and reads it there.
std::optional<std::uint32_t> jpegStamp(std::span<const std::uint8_t> jpeg) {
  jpeg_decompress_struct info{};
  Errors errors{};
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = &errorExit;
  std::vector<std::uint8_t> band;
  std::optional<std::uint32_t> stamp;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    const auto width = static_cast<std::int64_t>(info.output_width);
    const auto height = static_cast<std::int64_t>(info.output_height);
    // readStamp looks at the band's middle row: decode the band and give the
    // rows below it as black, which the stamp never reads.
    const std::int64_t rows = std::min<std::int64_t>(height, height / kStampRows + 1);
    band.assign(static_cast<std::size_t>(4 * width * height), 0);
    for (std::int64_t row = 0; row < rows; ++row) {
      JSAMPROW line = &band[static_cast<std::size_t>(4 * width * row)];
      jpeg_read_scanlines(&info, &line, 1);
    }
    stamp = readStamp(band, width, height);
  }
  jpeg_destroy_decompress(&info);
  return stamp;
}

}  // namespace orvalis::viewer
