#include "desktop/jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>

namespace orvalis {

namespace {

constexpr std::size_t kInitialOutput = 256 * 1024;

}  // namespace

// The library reports errors through error_exit, which must not return: it
// jumps back to the setjmp in compress. Everything between the two is C code
// of the library or trivially destructible, so no destructor is skipped.
struct JpegEncoder::State {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  std::vector<std::uint8_t> output;  // kept at its capacity; only grows
  std::vector<const std::uint8_t*> rows;
  bool outOfMemory = false;

  static State& of(j_common_ptr info) { return *static_cast<State*>(info->client_data); }

  static void errorExit(j_common_ptr info) {
    State& self = of(info);
    info->err->format_message(info, self.message);
    std::longjmp(self.jump, 1);
  }
  static void silent(j_common_ptr) {}

  static void initDestination(j_compress_ptr info) {
    State& self = of(reinterpret_cast<j_common_ptr>(info));
    info->dest->next_output_byte = self.output.data();
    info->dest->free_in_buffer = self.output.size();
  }
  // The buffer is full: double it and carry on where it ended.
  static boolean emptyOutput(j_compress_ptr info) {
    State& self = of(reinterpret_cast<j_common_ptr>(info));
    const std::size_t used = self.output.size();
    bool grown = true;
    try {
      self.output.resize(used * 2);
    } catch (const std::bad_alloc&) {
      grown = false;
    }
    if (!grown) {
      self.outOfMemory = true;
      errorExit(reinterpret_cast<j_common_ptr>(info));
    }
    info->dest->next_output_byte = self.output.data() + used;
    info->dest->free_in_buffer = self.output.size() - used;
    return TRUE;
  }
  static void termDestination(j_compress_ptr) {}
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.output.resize(kInitialOutput);
  s.cinfo.err = jpeg_std_error(&s.errors);
  s.errors.error_exit = &State::errorExit;
  s.errors.output_message = &State::silent;
  s.cinfo.client_data = &s;
  // Creation only fails when memory runs out, which the library reports through
  // error_exit; the jump target must exist before it.
  if (setjmp(s.jump) != 0) {
    jpeg_destroy_compress(&s.cinfo);
    s.cinfo.mem = nullptr;
    return;
  }
  jpeg_create_compress(&s.cinfo);
  s.destination.init_destination = &State::initDestination;
  s.destination.empty_output_buffer = &State::emptyOutput;
  s.destination.term_destination = &State::termDestination;
  s.cinfo.dest = &s.destination;
  s.cinfo.in_color_space = JCS_EXT_RGBA;
  s.cinfo.input_components = 4;
  // Defaults are baseline, YCbCr with 2×2 luma sampling (4:2:0), the Annex K
  // Huffman tables and the Annex K quantisation tables, which set_quality
  // scales by the usual rule (76 gives 48 percent).
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo, kJpegQuality, TRUE);
}

JpegEncoder::~JpegEncoder() {
  if (state_->cinfo.mem != nullptr) jpeg_destroy_compress(&state_->cinfo);
}

Result<Bytes> JpegEncoder::compress(const Image& image) {
  if (image.width < 0 || image.height < 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width * image.height * 4))
    return fail("unsupported screen size");
  const std::uint8_t* pixels = image.pixels.data();
  const std::int64_t stride = 4 * image.width;
  return compressRows(image.width, image.height, PixelOrder::rgba, image.height,
                      [&](std::int64_t first, std::int64_t count, const std::uint8_t** out) {
                        for (std::int64_t i = 0; i < count; ++i) out[i] = pixels + (first + i) * stride;
                      });
}

Result<Bytes> JpegEncoder::compressRows(std::int64_t width, std::int64_t height, PixelOrder order,
                                        std::int64_t bandRows, const Rows& rows) {
  State& s = *state_;
  if (s.cinfo.mem == nullptr) return fail("Insufficient memory");
  if (width < 0 || height < 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return fail("unsupported screen size");
  const std::int64_t rowsPerBand = std::clamp<std::int64_t>(bandRows, 1, std::max<std::int64_t>(height, 1));
  try {
    s.rows.resize(static_cast<std::size_t>(rowsPerBand));
  } catch (const std::bad_alloc&) {
    return fail("Insufficient memory");
  }

  s.message[0] = '\0';
  s.outOfMemory = false;
  // Between here and the library's last call only the library and the rows
  // callback run, and the callback has returned whenever the library runs: the
  // jump back skips no destructor.
  if (setjmp(s.jump) != 0) {
    // Leaves the parameters in place for the next frame.
    jpeg_abort_compress(&s.cinfo);
    return fail(s.outOfMemory ? "Insufficient memory" : s.message);
  }
  // Read by jpeg_start_compress alone; the colour space of the file, and so
  // every other setting, is the same for both orders.
  s.cinfo.in_color_space = order == PixelOrder::rgba ? JCS_EXT_RGBA : JCS_EXT_BGRX;
  s.cinfo.image_width = static_cast<JDIMENSION>(width);
  s.cinfo.image_height = static_cast<JDIMENSION>(height);
  jpeg_start_compress(&s.cinfo, TRUE);
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    const std::int64_t first = s.cinfo.next_scanline;
    const std::int64_t count = std::min(rowsPerBand, height - first);
    rows(first, count, s.rows.data());
    // The library only reads the rows; its interface is older than const.
    auto** scanlines = const_cast<JSAMPARRAY>(s.rows.data());
    for (std::int64_t done = 0; done < count;)
      done += jpeg_write_scanlines(&s.cinfo, scanlines + done, static_cast<JDIMENSION>(count - done));
  }
  jpeg_finish_compress(&s.cinfo);

  const std::size_t length = s.output.size() - s.destination.free_in_buffer;
  return Bytes(s.output.begin(), s.output.begin() + static_cast<std::ptrdiff_t>(length));
}

Result<Bytes> compress(const Image& image) {
  JpegEncoder encoder;
  return encoder.compress(image);
}

}  // namespace orvalis
