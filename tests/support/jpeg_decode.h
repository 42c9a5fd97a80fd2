#pragma once
// Decodes a JPEG for the tests' checks: size, pixels and the coding settings.
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <jpeglib.h>

#include "core/bytes.h"

namespace orvalis::test {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes per pixel, rows top to bottom
  bool progressive = false;
  bool arithmetic = false;
  J_COLOR_SPACE colorSpace = JCS_UNKNOWN;
  std::array<int, 3> hSampling{}, vSampling{};
  std::array<std::uint16_t, 64> lumaQuant{}, chromaQuant{};  // natural order

  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

namespace detail {
struct DecodeErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
inline void decodeErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<DecodeErrors*>(info->err)->jump, 1); }
}  // namespace detail

inline std::optional<DecodedJpeg> decodeJpeg(const Bytes& data) {
  DecodedJpeg out;
  jpeg_decompress_struct info{};
  detail::DecodeErrors errors{};
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = &detail::decodeErrorExit;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), data.size());
  jpeg_read_header(&info, TRUE);
  out.progressive = info.progressive_mode;
  out.arithmetic = info.arith_code;
  out.colorSpace = info.jpeg_color_space;
  for (int c = 0; c < 3 && c < info.num_components; ++c) {
    out.hSampling[c] = info.comp_info[c].h_samp_factor;
    out.vSampling[c] = info.comp_info[c].v_samp_factor;
  }
  for (int i = 0; i < 64; ++i) {
    if (info.quant_tbl_ptrs[0]) out.lumaQuant[i] = info.quant_tbl_ptrs[0]->quantval[i];
    if (info.quant_tbl_ptrs[1]) out.chromaQuant[i] = info.quant_tbl_ptrs[1]->quantval[i];
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

}  // namespace orvalis::test
