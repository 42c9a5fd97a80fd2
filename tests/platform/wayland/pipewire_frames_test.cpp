// The frame path of the Wayland desktop against a PipeWire video source of the
// test's own on the headless desktop's PipeWire: what it hands over is what
// the frames read, rows packed whatever the source's stride, and a buffer
// without pixels (a pointer update) is no frame.
#include "platform/wayland/pipewire_frames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "support/headless_gnome.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;

constexpr int kSourceWidth = 48, kSourceHeight = 20;
// Rows padded by 32 bytes, as a compositor may lay them out.
constexpr int kSourceStride = 4 * kSourceWidth + 32;

// The packed picture number `n`: every pixel different from its neighbours
// and from the same pixel of other pictures.
std::vector<std::uint8_t> sourcePicture(int n) {
  std::vector<std::uint8_t> pixels(4 * kSourceWidth * kSourceHeight);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + n * 31);
  return pixels;
}

// A video source node, BGRx at kSourceStride, driving its own frames.
class VideoSource {
 public:
  explicit VideoSource(const std::string& socket) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("test-source", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, socket.c_str(), nullptr), 0);
    if (core_ != nullptr) {
      stream_ = pw_stream_new(core_, "test-source",
                              pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                PW_KEY_MEDIA_CATEGORY, "Source", nullptr));
      events_.version = PW_VERSION_STREAM_EVENTS;
      events_.param_changed = &VideoSource::onParamChanged;
      events_.add_buffer = &VideoSource::onAddBuffer;
      events_.remove_buffer = &VideoSource::onRemoveBuffer;
      pw_stream_add_listener(stream_, &listener_, &events_, this);
      std::uint8_t space[512];
      spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof space);
      const spa_rectangle size = SPA_RECTANGLE(kSourceWidth, kSourceHeight);
      const spa_fraction rate = SPA_FRACTION(0, 1);
      const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
          SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
      pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(loop_);
  }
  ~VideoSource() {
    stop();
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  VideoSource(const VideoSource&) = delete;
  VideoSource& operator=(const VideoSource&) = delete;

  // The node's id once the daemon has given it one.
  std::uint32_t node() {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      pw_thread_loop_lock(loop_);
      const std::uint32_t id = stream_ != nullptr ? pw_stream_get_node_id(stream_) : PW_ID_ANY;
      pw_thread_loop_unlock(loop_);
      if (id != PW_ID_ANY) return id;
      std::this_thread::sleep_for(10ms);
    }
    return PW_ID_ANY;
  }

  // Sends `pixels` (packed rows) as one frame at the padded stride; empty:
  // a buffer whose chunk holds nothing, over the pixels of picture 0. False
  // when no buffer became free (the stream never linked).
  bool send(const std::vector<std::uint8_t>& pixels) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      pw_thread_loop_lock(loop_);
      pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
      if (buffer != nullptr) {
        spa_data& plane = buffer->buffer->datas[0];
        const auto& picture = pixels.empty() ? sourcePicture(0) : pixels;
        auto* out = static_cast<std::uint8_t*>(plane.data);
        for (int y = 0; y < kSourceHeight; ++y) {
          std::memcpy(out + y * kSourceStride, picture.data() + y * 4 * kSourceWidth, 4 * kSourceWidth);
          std::memset(out + y * kSourceStride + 4 * kSourceWidth, 0xEE, kSourceStride - 4 * kSourceWidth);
        }
        plane.chunk->offset = 0;
        plane.chunk->stride = kSourceStride;
        plane.chunk->size = pixels.empty() ? 0 : kSourceStride * kSourceHeight;
        pw_stream_queue_buffer(stream_, buffer);
        pw_stream_trigger_process(stream_);
      }
      pw_thread_loop_unlock(loop_);
      if (buffer != nullptr) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void stop() {
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    stream_ = nullptr;
    if (core_ != nullptr) pw_core_disconnect(core_);
    core_ = nullptr;
    pw_thread_loop_unlock(loop_);
  }

 private:
  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto& self = *static_cast<VideoSource*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint8_t space[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof space);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(kSourceStride * kSourceHeight), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kSourceStride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    pw_stream_update_params(self.stream_, params, 1);
  }

  // Shared memory of its own for each buffer, as mutter allocates it.
  static void onAddBuffer(void*, pw_buffer* buffer) {
    spa_data& plane = buffer->buffer->datas[0];
    const int fd = memfd_create("test-source", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, kSourceStride * kSourceHeight) != 0) return;
    plane.type = SPA_DATA_MemFd;
    plane.flags = SPA_DATA_FLAG_READWRITE;
    plane.fd = fd;
    plane.mapoffset = 0;
    plane.maxsize = kSourceStride * kSourceHeight;
    plane.data = mmap(nullptr, plane.maxsize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  static void onRemoveBuffer(void*, pw_buffer* buffer) {
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data != nullptr && plane.data != MAP_FAILED) munmap(plane.data, plane.maxsize);
    if (plane.fd >= 0) close(static_cast<int>(plane.fd));
    plane.data = nullptr;
    plane.fd = -1;
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_stream_events events_{};
};

class PipeWireFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVALIS_NEED_HEADLESS_GNOME(testing::HeadlessGnome::missing(), "no headless GNOME");
    gnome_ = std::make_unique<testing::HeadlessGnome>(testing::HeadlessGnome::Settings{});
    ASSERT_EQ(gnome_->error(), "");
  }

  // Polls until `done` or a generous while, which only a broken stream reaches.
  template <class Done>
  static bool eventually(Done&& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<testing::HeadlessGnome> gnome_;
};

TEST_F(PipeWireFramesTest, FramesArePackedPixelsOfTheNewestBufferWithPixels) {
  VideoSource source(gnome_->pipewireSocket());
  const std::uint32_t node = source.node();
  ASSERT_NE(node, PW_ID_ANY);
  auto opened = PipeWireFrames::open({.node = node, .socket = gnome_->pipewireSocket()});
  ASSERT_TRUE(opened.has_value());
  PipeWireFrames& frames = **opened;

  // Frames sent before the two nodes are linked are lost: sent until one comes.
  ASSERT_TRUE(eventually([&] { return source.send(sourcePicture(1)) && frames.waitFirst(50ms); }));
  EXPECT_EQ(frames.width(), kSourceWidth);
  EXPECT_EQ(frames.height(), kSourceHeight);
  const auto first = frames.take();
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), sourcePicture(1));
  EXPECT_FALSE(frames.fresh());

  // Buffers without pixels, then frames: every frame taken holds a picture
  // sent (a copy of the one before may still be on its way), never what an
  // empty buffer's memory held. A source's cycle started while the last one
  // runs is dropped, so each is sent more than once.
  for (int n = 2; n <= 4; ++n) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(source.send({}));
    const bool seen = eventually([&] {
      if (!source.send(sourcePicture(n)) || !frames.fresh()) return false;
      const auto taken = frames.take();
      const std::vector<std::uint8_t> got(taken.begin(), taken.end());
      EXPECT_TRUE(got == sourcePicture(n) || got == sourcePicture(n - 1)) << n;
      return got == sourcePicture(n);
    });
    ASSERT_TRUE(seen) << n;
  }

  EXPECT_FALSE(frames.failed());
}

}  // namespace
}  // namespace orvalis
