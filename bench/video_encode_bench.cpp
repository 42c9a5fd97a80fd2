// orvalis-bench video-encode [--frames N] [--width W] [--height H]
//                            [--encoder vp8enc|x264enc] [--bitrate BITS] [--cpu-used N]
//                            [--threads N] [--shifting 1]:
// encodes a synthetic desktop whose windows scroll and whose bars move, as
// the host's video track does (appsrc, videoconvert, the encoder with the
// track's real-time settings), and prints one line:
//   video-encode encoder=… frames=… cpu_ms_per_frame=… wall_ms_per_frame=…
//   kbit_s_at_30fps=… keyframes=… psnr_db=…
// PSNR is of the decoded pictures (vp8dec or avdec_h264) against the input, on
// the red, green and blue planes together.
#include <gst/gst.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop_picture.h"
#include "process_cpu.h"
#include "registry.h"

namespace {

// Frame `n`: the desktop with its content scrolled up by 3 rows a frame and a
// bar moving across, in red, green, blue, unused. With `shifting`, every
// pixel's green also changes from frame to frame, as animate's bars do: the
// worst case for a video encoder.
void makeFrame(const std::vector<std::uint8_t>& bgra, int w, int h, int n, bool shifting,
               std::vector<std::uint8_t>& out) {
  out.resize(bgra.size());
  const auto shade = static_cast<std::uint8_t>(shifting ? n * 4 : 0);
  const int shift = (n * 3) % h;
  for (int y = 0; y < h; ++y) {
    const auto* src = &bgra[static_cast<std::size_t>((y + shift) % h) * w * 4];
    auto* dst = &out[static_cast<std::size_t>(y) * w * 4];
    for (int x = 0; x < w; ++x) {
      dst[4 * x] = src[4 * x + 2], dst[4 * x + 1] = static_cast<std::uint8_t>(src[4 * x + 1] + shade), dst[4 * x + 2] = src[4 * x], dst[4 * x + 3] = 255;
    }
  }
  const int bar = (n * 17) % w;
  for (int y = h / 2; y < h / 2 + h / 7; ++y)
    for (int x = bar; x < std::min(w, bar + w / 10); ++x) {
      auto* p = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = 255, p[1] = 48, p[2] = 48;
    }
}

GstElement* pipelineOf(const std::string& text) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (error) {
    std::fprintf(stderr, "video-encode: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  return pipeline;
}

GstSample* pull(GstElement* sink) {
  GstSample* sample = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &sample);
  return sample;
}

int runVideoEncode(int argc, char** argv) {
  int frames = 120, w = 1600, h = 900, cpuUsed = 8, threads = 1;
  long bitrate = 4'000'000;
  std::string encoder = "vp8enc";
  bool shifting = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--frames") frames = std::atoi(argv[i + 1]);
    if (arg == "--width") w = std::atoi(argv[i + 1]);
    if (arg == "--height") h = std::atoi(argv[i + 1]);
    if (arg == "--encoder") encoder = argv[i + 1];
    if (arg == "--bitrate") bitrate = std::atol(argv[i + 1]);
    if (arg == "--cpu-used") cpuUsed = std::atoi(argv[i + 1]);
    if (arg == "--threads") threads = std::atoi(argv[i + 1]);
    if (arg == "--shifting") shifting = std::atoi(argv[i + 1]) != 0;
  }
  gst_init(nullptr, nullptr);
  const bool vp8 = encoder == "vp8enc";
  const std::string settings =
      vp8 ? "vp8enc deadline=1 end-usage=cbr lag-in-frames=0 threads=" + std::to_string(threads) + " keyframe-max-dist=100000 buffer-size=600 "
            "buffer-initial-size=300 buffer-optimal-size=300 token-partitions=2 error-resilient=default cpu-used=" +
                std::to_string(cpuUsed) + " target-bitrate=" + std::to_string(bitrate)
          : "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 key-int-max=100000 threads=" + std::to_string(threads) + " bitrate=" +
                std::to_string(bitrate / 1000);
  const std::string caps = "video/x-raw,format=RGBx,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                           ",framerate=30/1";
  GstElement* encode = pipelineOf("appsrc name=in format=time caps=" + caps + " ! videoconvert ! " + settings +
                                  " ! appsink name=out sync=false");
  GstElement* decode = pipelineOf(std::string("appsrc name=in format=time caps=") +
                                  (vp8 ? "video/x-vp8 ! vp8dec" : "video/x-h264,stream-format=byte-stream ! h264parse ! avdec_h264") +
                                  " ! videoconvert ! video/x-raw,format=RGBx ! appsink name=out sync=false");
  if (!encode || !decode) return 1;
  GstElement* in = gst_bin_get_by_name(GST_BIN(encode), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(encode), "out");
  GstElement* decodeIn = gst_bin_get_by_name(GST_BIN(decode), "in");
  GstElement* decodeOut = gst_bin_get_by_name(GST_BIN(decode), "out");
  gst_element_set_state(encode, GST_STATE_PLAYING);
  gst_element_set_state(decode, GST_STATE_PLAYING);

  const auto desktop = bench::desktopPicture(w, h);
  std::vector<std::vector<std::uint8_t>> inputs(static_cast<std::size_t>(frames));
  for (int n = 0; n < frames; ++n) makeFrame(desktop, w, h, n, shifting, inputs[static_cast<std::size_t>(n)]);

  std::size_t bytes = 0;
  int keyframes = 0;
  std::vector<GstBuffer*> encoded;
  const double cpuStart = bench::processCpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  for (int n = 0; n < frames; ++n) {
    const auto& frame = inputs[static_cast<std::size_t>(n)];
    GstBuffer* buffer = gst_buffer_new_memdup(frame.data(), frame.size());
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(n) * GST_SECOND / 30;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    GstFlowReturn flow{};
    g_signal_emit_by_name(in, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    // One frame in, one out: the encoder holds none back.
    GstSample* sample = pull(out);
    if (!sample) return 1;
    GstBuffer* result = gst_sample_get_buffer(sample);
    bytes += gst_buffer_get_size(result);
    if (!GST_BUFFER_FLAG_IS_SET(result, GST_BUFFER_FLAG_DELTA_UNIT)) ++keyframes;
    encoded.push_back(gst_buffer_ref(result));
    gst_sample_unref(sample);
  }
  const double cpu = bench::processCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

  double squared = 0;
  std::size_t samples = 0;
  for (int n = 0; n < frames; ++n) {
    GstFlowReturn flow{};
    g_signal_emit_by_name(decodeIn, "push-buffer", encoded[static_cast<std::size_t>(n)], &flow);
    gst_buffer_unref(encoded[static_cast<std::size_t>(n)]);
    GstSample* sample = pull(decodeOut);
    if (!sample) return 1;
    GstMapInfo map;
    GstBuffer* picture = gst_sample_get_buffer(sample);
    gst_buffer_map(picture, &map, GST_MAP_READ);
    const auto& original = inputs[static_cast<std::size_t>(n)];
    for (std::size_t i = 0; i < original.size() && i < map.size; ++i) {
      if (i % 4 == 3) continue;
      const double d = static_cast<double>(original[i]) - map.data[i];
      squared += d * d;
      ++samples;
    }
    gst_buffer_unmap(picture, &map);
    gst_sample_unref(sample);
  }
  const double mse = squared / static_cast<double>(std::max<std::size_t>(samples, 1));
  const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  std::printf(
      "video-encode encoder=%s size=%dx%d frames=%d cpu_ms_per_frame=%.1f wall_ms_per_frame=%.1f "
      "kbit_s_at_30fps=%.0f keyframes=%d psnr_db=%.1f\n",
      encoder.c_str(), w, h, frames, 1000 * cpu / frames, 1000 * wall / frames,
      static_cast<double>(bytes) * 8 * 30 / frames / 1000, keyframes, psnr);
  gst_element_set_state(encode, GST_STATE_NULL);
  gst_element_set_state(decode, GST_STATE_NULL);
  for (GstElement* element : {in, out, decodeIn, decodeOut, encode, decode}) gst_object_unref(element);
  return 0;
}

const bool registered = bench::registerBench("video-encode", runVideoEncode);

}  // namespace
