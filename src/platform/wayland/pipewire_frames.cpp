#include "platform/wayland/pipewire_frames.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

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

// One shared-memory buffer of the stream, mapped by us for as long as the
// stream keeps it, or a little longer while a frame in it is being read.
struct Mapping {
  void* base = MAP_FAILED;
  std::size_t length = 0;
  const std::uint8_t* pixels = nullptr;  // base + the buffer's offset in its file
  std::size_t size = 0;

  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, length);
  }
};

}  // namespace

// The stream's events run on the thread loop with its lock held, except
// process, which runs on PipeWire's data thread as each frame comes: the one
// wake-up a frame costs. The frames and the state the frame thread reads are
// guarded by `mutex`, taken after the loop's lock where both are held.
struct PipeWireFrames::Stream {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook coreListener{};
  spa_hook streamListener{};

  std::mutex mutex;
  std::condition_variable changed;  // a frame came or the stream failed
  pw_buffer* next = nullptr;     // the newest frame, not yet taken
  pw_buffer* current = nullptr;  // taken: its pixels are being read
  // Mappings of buffers the stream removed while a frame in them was being
  // read; unmapped when the next frame is taken.
  std::vector<std::unique_ptr<Mapping>> retired;
  std::int64_t width = 0, height = 0;  // of the negotiated format
  bool failed = false;

  static Stream& of(void* data) { return *static_cast<Stream*>(data); }

  static void onCoreError(void* data, std::uint32_t id, int, int, const char*) {
    if (id != PW_ID_CORE) return;
    of(data).fail();
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
    Stream& self = of(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) self.fail();
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    Stream& self = of(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 ||
        (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA)) {
      self.fail();
      return;
    }
    {
      std::lock_guard lock(self.mutex);
      self.width = info.size.width;
      self.height = info.size.height;
    }
    // Shared memory that we map ourselves, once per buffer.
    std::uint8_t space[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof space);
    const spa_pod* params[] = {static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
                                   SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    pw_stream_update_params(self.stream, params, 1);
  }

  static void onAddBuffer(void* data, pw_buffer* buffer) {
    (void)data;
    spa_buffer* inner = buffer->buffer;
    if (inner->n_datas < 1 || inner->datas[0].type != SPA_DATA_MemFd || inner->datas[0].fd < 0) return;
    const spa_data& plane = inner->datas[0];
    auto mapping = std::make_unique<Mapping>();
    mapping->length = static_cast<std::size_t>(plane.mapoffset) + plane.maxsize;
    mapping->base = ::mmap(nullptr, mapping->length, PROT_READ, MAP_SHARED, static_cast<int>(plane.fd), 0);
    if (mapping->base == MAP_FAILED) return;
#ifdef MADV_POPULATE_READ
    // The page tables filled at once: faulting 2,000 pages of a 1080p buffer
    // in one at a time on its first read costs more than the read.
    ::madvise(mapping->base, mapping->length, MADV_POPULATE_READ);
#endif
    mapping->pixels = static_cast<const std::uint8_t*>(mapping->base) + plane.mapoffset;
    mapping->size = plane.maxsize;
    buffer->user_data = mapping.release();
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    Stream& self = of(data);
    std::lock_guard lock(self.mutex);
    std::unique_ptr<Mapping> mapping(static_cast<Mapping*>(buffer->user_data));
    buffer->user_data = nullptr;
    if (buffer == self.next) self.next = nullptr;
    if (buffer == self.current) {
      self.current = nullptr;
      if (mapping) self.retired.push_back(std::move(mapping));
    }
  }

  // Keeps the newest frame with pixels in it; every other buffer goes back
  // to the compositor at once (a buffer without pixels carries a pointer
  // update alone).
  static void onProcess(void* data) {
    Stream& self = of(data);
    std::lock_guard lock(self.mutex);
    const pw_buffer* before = self.next;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(self.stream)) {
      const spa_buffer* inner = buffer->buffer;
      const bool pixels = buffer->user_data != nullptr && inner->n_datas >= 1 && inner->datas[0].chunk != nullptr &&
                          inner->datas[0].chunk->size > 0;
      if (!pixels) {
        pw_stream_queue_buffer(self.stream, buffer);
        continue;
      }
      if (self.next != nullptr) pw_stream_queue_buffer(self.stream, self.next);
      self.next = buffer;
    }
    if (self.next != before) self.changed.notify_all();
  }

  void fail() {
    std::lock_guard lock(mutex);
    failed = true;
    changed.notify_all();
  }

  ~Stream() {
    if (loop == nullptr) return;
    pw_thread_loop_lock(loop);
    if (stream != nullptr) pw_stream_destroy(stream);  // removes (and unmaps) every buffer
    if (core != nullptr) pw_core_disconnect(core);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
  }
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = &PipeWireFrames::Stream::onCoreError;
  return events;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = &PipeWireFrames::Stream::onStateChanged;
  events.param_changed = &PipeWireFrames::Stream::onParamChanged;
  events.add_buffer = &PipeWireFrames::Stream::onAddBuffer;
  events.remove_buffer = &PipeWireFrames::Stream::onRemoveBuffer;
  events.process = &PipeWireFrames::Stream::onProcess;
  return events;
}();

// Holds the loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

}  // namespace

Result<std::unique_ptr<PipeWireFrames>> PipeWireFrames::open(const PipeWireFramesOptions& options) {
  pw_init(nullptr, nullptr);
  std::unique_ptr<PipeWireFrames> frames(new PipeWireFrames());
  frames->stream_ = std::make_unique<Stream>();
  Stream& s = *frames->stream_;
  const std::string socket = options.socket.empty() ? defaultSocket() : options.socket;
  const int fd = options.remote >= 0 ? options.remote : connectSocket(socket);
  if (fd < 0) return fail(kNoStream);
  s.loop = pw_thread_loop_new("orvalis-screen", nullptr);
  if (s.loop == nullptr) {
    ::close(fd);
    return fail(kNoStream);
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr || pw_thread_loop_start(s.loop) < 0) {
    ::close(fd);
    return fail(kNoStream);
  }
  LoopLock lock(s.loop);
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);  // owns fd from here, even on failure
  if (s.core == nullptr) return fail(kNoStream);
  pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
  s.stream = pw_stream_new(s.core, "orvalis-screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (s.stream == nullptr) return fail(kNoStream);
  pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);
  // The compositor offers the formats it can fill; shared-memory BGRx is the
  // one every mutter offers, and the one the encoder reads as it is. A format
  // must be named: a stream that asks for no format is never linked.
  std::uint8_t space[512];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(space, sizeof space);
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA)))};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(s.stream, PW_DIRECTION_INPUT, options.node, flags, params, 1) < 0) return fail(kNoStream);
  return frames;
}

PipeWireFrames::~PipeWireFrames() = default;

bool PipeWireFrames::failed() {
  std::lock_guard lock(stream_->mutex);
  return stream_->failed;
}

bool PipeWireFrames::waitFirst(std::chrono::milliseconds within) {
  Stream& s = *stream_;
  std::unique_lock lock(s.mutex);
  s.changed.wait_for(lock, within, [&] { return s.next != nullptr || s.current != nullptr || s.failed; });
  if (s.failed || (s.next == nullptr && s.current == nullptr)) return false;
  width_ = s.width;
  height_ = s.height;
  return true;
}

bool PipeWireFrames::fresh() {
  Stream& s = *stream_;
  std::lock_guard lock(s.mutex);
  if (s.next != nullptr) {
    width_ = s.width;
    height_ = s.height;
  }
  return s.next != nullptr;
}

std::span<const std::uint8_t> PipeWireFrames::take() {
  Stream& s = *stream_;
  LoopLock loopLock(s.loop);
  std::lock_guard lock(s.mutex);
  // The frame read last is done with.
  s.retired.clear();
  if (s.next != nullptr) {
    if (s.current != nullptr) pw_stream_queue_buffer(s.stream, s.current);
    s.current = s.next;
    s.next = nullptr;
  }
  if (s.current == nullptr || s.failed) return {};
  const auto* mapping = static_cast<const Mapping*>(s.current->user_data);
  const spa_chunk& chunk = *s.current->buffer->datas[0].chunk;
  const std::int64_t w = s.width, h = s.height;
  width_ = w;
  height_ = h;
  const auto rowBytes = static_cast<std::size_t>(4 * w);
  const std::size_t stride = chunk.stride > 0 ? static_cast<std::size_t>(chunk.stride) : rowBytes;
  const std::size_t offset = chunk.offset;
  // The compositor's own figures are checked against the mapping before a byte is read.
  if (w < 1 || h < 1 || stride < rowBytes || offset > mapping->size ||
      stride * static_cast<std::size_t>(h - 1) + rowBytes > mapping->size - offset)
    return {};
  const std::uint8_t* data = mapping->pixels + offset;
  if (stride == rowBytes) return {data, rowBytes * static_cast<std::size_t>(h)};
  packed_.resize(rowBytes * static_cast<std::size_t>(h));
  for (std::int64_t y = 0; y < h; ++y) std::memcpy(packed_.data() + y * rowBytes, data + y * stride, rowBytes);
  return packed_;
}

}  // namespace orvalis
