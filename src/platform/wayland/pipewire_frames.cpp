#include "platform/wayland/pipewire_frames.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace orvalis {

namespace {

const Error kNoStream{"Cannot receive the screen stream."};

// Connected to the PipeWire daemon at `path`, or -1.
int connectSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string defaultSocket() {
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    const char* folder = std::getenv(variable);
    if (folder != nullptr && *folder != '\0') return std::string(folder) + "/pipewire-0";
  }
  return {};
}

}  // namespace

struct PipeWireFrames::Mapping {
  GstVideoFrame frame{};
};

struct PipeWireFrames::Pinned {
  GstMemory* memory = nullptr;  // a reference of ours, so that its address is not reused
  GstMapInfo map{};
};

// The buffers of a stream are few (PipeWire's pool, 16 at most) and come back
// again and again; each is mapped once, here, and the frame mappings that
// follow find it mapped already.
void PipeWireFrames::pin(GstMemory* memory) {
  for (const auto& pinned : pinned_)
    if (pinned.memory == memory) return;
  constexpr std::size_t kMostBuffers = 32;
  if (pinned_.size() >= kMostBuffers) return;
  Pinned pinned;
  pinned.memory = gst_memory_ref(memory);
  if (!gst_memory_map(memory, &pinned.map, GST_MAP_READ)) {
    gst_memory_unref(memory);
    return;
  }
  pinned_.push_back(pinned);
}

void PipeWireFrames::unpinAll() {
  for (auto& pinned : pinned_) {
    gst_memory_unmap(pinned.memory, &pinned.map);
    gst_memory_unref(pinned.memory);
  }
  pinned_.clear();
}

Result<std::unique_ptr<PipeWireFrames>> PipeWireFrames::open(const PipeWireFramesOptions& options) {
  if (!gst_init_check(nullptr, nullptr, nullptr)) {
    if (options.remote >= 0) ::close(options.remote);
    return fail(kNoStream);
  }
  std::unique_ptr<PipeWireFrames> frames(new PipeWireFrames());
  const std::string socket = options.socket.empty() ? defaultSocket() : options.socket;
  const int fd = options.remote >= 0 ? options.remote : connectSocket(socket);
  if (fd < 0) return fail(kNoStream);
  // The compositor offers the formats it can fill; shared-memory BGRx is the
  // one every mutter offers, and the one the encoder reads as it is. A format
  // must be named: a stream that asks for no format is never linked.
  GError* error = nullptr;
  frames->pipeline_ = gst_parse_launch(
      "pipewiresrc name=source always-copy=false ! video/x-raw,format=(string){BGRx,BGRA} ! "
      "appsink name=sink max-buffers=1 drop=true sync=false enable-last-sample=false",
      &error);
  if (error != nullptr) g_error_free(error);
  if (frames->pipeline_ == nullptr) {
    ::close(fd);
    return fail(kNoStream);
  }
  gst_object_ref_sink(frames->pipeline_);
  GstElement* source = gst_bin_get_by_name(GST_BIN(frames->pipeline_), "source");
  frames->sink_ = gst_bin_get_by_name(GST_BIN(frames->pipeline_), "sink");
  if (source == nullptr || frames->sink_ == nullptr) {
    if (source != nullptr) gst_object_unref(source);
    ::close(fd);
    return fail(kNoStream);
  }
  const std::string node = std::to_string(options.node);
  // pipewiresrc connects over its own duplicate of the socket.
  g_object_set(source, "fd", fd, "path", node.c_str(), nullptr);
  gst_object_unref(source);
  const bool playing = gst_element_set_state(frames->pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  ::close(fd);
  if (!playing) return fail(kNoStream);
  return frames;
}

PipeWireFrames::~PipeWireFrames() {
  release();
  unpinAll();
  if (next_ != nullptr) gst_sample_unref(next_);
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  if (sink_ != nullptr) gst_object_unref(sink_);
}

bool PipeWireFrames::failed() {
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* message = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  gst_object_unref(bus);
  if (message == nullptr) return false;
  gst_message_unref(message);
  return true;
}

bool PipeWireFrames::waitFirst(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (next_ == nullptr && current_ == nullptr) {
    if (failed()) return false;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // In slices, so that a failed stream is noticed before the end.
    const auto slice = std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100));
    next_ = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), static_cast<GstClockTime>(slice.count()));
  }
  if (next_ != nullptr) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(next_))) return false;
    width_ = GST_VIDEO_INFO_WIDTH(&info);
    height_ = GST_VIDEO_INFO_HEIGHT(&info);
  }
  return true;
}

bool PipeWireFrames::fresh() {
  if (next_ == nullptr) {
    next_ = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 0);
    if (next_ != nullptr) {
      GstVideoInfo info;
      if (gst_video_info_from_caps(&info, gst_sample_get_caps(next_))) {
        width_ = GST_VIDEO_INFO_WIDTH(&info);
        height_ = GST_VIDEO_INFO_HEIGHT(&info);
      }
    }
  }
  return next_ != nullptr;
}

void PipeWireFrames::release() {
  if (mapping_) {
    gst_video_frame_unmap(&mapping_->frame);
    mapping_.reset();
  }
  if (current_ != nullptr) {
    gst_sample_unref(current_);
    current_ = nullptr;
  }
}

bool PipeWireFrames::adopt(GstSample* sample) {
  release();
  current_ = sample;
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return false;
  for (guint i = 0; i < gst_buffer_n_memory(buffer); ++i) pin(gst_buffer_peek_memory(buffer, i));
  auto mapping = std::make_unique<Mapping>();
  // Honours the buffer's own stride and offset where the compositor gives them.
  if (!gst_video_frame_map(&mapping->frame, &info, buffer, GST_MAP_READ)) return false;
  mapping_ = std::move(mapping);
  return true;
}

std::span<const std::uint8_t> PipeWireFrames::take() {
  fresh();
  if (next_ != nullptr) {
    GstSample* sample = next_;
    next_ = nullptr;
    if (!adopt(sample)) {
      release();
      return {};
    }
  }
  if (!mapping_) return {};
  const GstVideoFrame& frame = mapping_->frame;
  const std::int64_t w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
  const std::int64_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  width_ = w;
  height_ = h;
  const auto rowBytes = static_cast<std::size_t>(4 * w);
  if (stride == 4 * w) return {data, rowBytes * static_cast<std::size_t>(h)};
  packed_.resize(rowBytes * static_cast<std::size_t>(h));
  for (std::int64_t y = 0; y < h; ++y) std::memcpy(packed_.data() + y * rowBytes, data + y * stride, rowBytes);
  return packed_;
}

}  // namespace orvalis
