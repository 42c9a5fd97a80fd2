#include "link/gst_video.h"

#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <mutex>

#include "core/scope.h"

namespace orvalis {
namespace {

// vp8enc's real-time settings: no frame held back for look-ahead
// (lag-in-frames 0), the encoder's real-time deadline and speed, a rate
// buffer of well under a second so that a lowered target takes hold at once,
// error-resilient frames, and key frames only when the viewer asks (a PLI or
// FIR turns into a key-unit request upstream of the payloader). One thread:
// libvpx's threads wait for each other by spinning, which on a busy machine
// cost several times the CPU per frame of one thread (orvalis-bench
// video-encode: 13 to 19 ms a 1600 × 900 frame on one thread, 20 to 270 ms
// on four).
constexpr int kCpuUsed = 8;
constexpr int kEncoderThreads = 1;
// How long the viewer's receiver waits for a missing packet before it gives
// the frame up: long enough for a retransmission across a round trip of
// 100 ms, asked for again once. Packets that arrive in order are not held back
// by it; only those behind a gap are.
constexpr guint kReceiveLatencyMs = 200;
constexpr int kRateBufferMs = 600;
constexpr int kKeyframeMaxDistance = 100'000;
constexpr guint kRtpMtu = 1200;
// How long one statistics query may take.
constexpr auto kStatsWait = std::chrono::seconds(1);

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

GstCaps* vp8RtpCaps(int payloadType) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
                             "VP8", "payload", G_TYPE_INT, payloadType, "clock-rate", G_TYPE_INT, 90000,
                             "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE,
                             nullptr);
}

GstPadProbeReturn countBytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* bytes = static_cast<std::atomic<std::uint64_t>*>(data);
  // The probe's data is a buffer or a list, as its type says.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    *bytes += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer counter) -> gboolean {
          *static_cast<std::atomic<std::uint64_t>*>(counter) += gst_buffer_get_size(*buffer);
          return TRUE;
        },
        bytes);
  }
  return GST_PAD_PROBE_OK;
}

// webrtcbin's statistics, asked for and waited for at most kStatsWait; the
// promise owns the reply.
const GstStructure* statsOf(GstElement* webrtc, const std::shared_ptr<GstPromise>& promise) {
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise.get());
  auto limit = Scope::root()->childWithTimeout(kStatsWait);
  auto interrupt = limit->onEnd([promise] { gst_promise_interrupt(promise.get()); });
  if (gst_promise_wait(promise.get()) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise.get());
  if (!reply || gst_structure_has_field(reply, "error")) return nullptr;
  return reply;
}

// The first entry of the statistics of the given type.
const GstStructure* entryOf(const GstStructure* stats, GstWebRTCStatsType wanted) {
  const int fields = gst_structure_n_fields(stats);
  for (int i = 0; i < fields; ++i) {
    const GValue* value = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
    if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* entry = gst_value_get_structure(value);
    GstWebRTCStatsType type{};
    if (gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) && type == wanted) return entry;
  }
  return nullptr;
}

// The remote-inbound-rtp entry of webrtcbin's statistics: what the viewer's
// receiver reports said.
std::optional<VideoFeedback> feedbackIn(const GstStructure* stats) {
  std::optional<VideoFeedback> found;
  if (const GstStructure* entry = entryOf(stats, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP)) {
    VideoFeedback feedback;
    gdouble fraction = 0, rtt = 0;
    if (gst_structure_get_double(entry, "fraction-lost", &fraction)) feedback.fractionLost = fraction;
    if (gst_structure_get_double(entry, "round-trip-time", &rtt)) feedback.roundTripMs = rtt * 1000.0;
    if (const GValue* lost = gst_structure_get_value(entry, "packets-lost")) {
      GValue asInt = G_VALUE_INIT;
      g_value_init(&asInt, G_TYPE_INT64);
      if (g_value_transform(lost, &asInt)) feedback.packetsLost = static_cast<std::uint64_t>(std::max<gint64>(0, g_value_get_int64(&asInt)));
      g_value_unset(&asInt);
    }
    found = feedback;
  }
  return found;
}

std::uint64_t countIn(const GstStructure* entry, const char* field) {
  guint count = 0;
  return gst_structure_get_uint(entry, field, &count) ? count : 0;
}

class GstVideoTrack final : public VideoTrack {
 public:
  GstVideoTrack(GstElement* webrtc, GstElement* source, GstElement* encoder)
      : webrtc_(GST_ELEMENT(gst_object_ref(webrtc))),
        source_(GST_ELEMENT(gst_object_ref(source))),
        encoder_(GST_ELEMENT(gst_object_ref(encoder))) {}
  ~GstVideoTrack() override {
    gst_object_unref(encoder_);
    gst_object_unref(source_);
    gst_object_unref(webrtc_);
  }
  GstVideoTrack(const GstVideoTrack&) = delete;
  GstVideoTrack& operator=(const GstVideoTrack&) = delete;

  Status push(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) override {
    if (width < 1 || height < 1 || rgba.size() != static_cast<std::size_t>(4 * width * height)) {
      return fail("invalid picture");
    }
    if (width != width_ || height != height_) {
      // A new size renegotiates the branch; the encoder restarts with a key frame.
      GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBx", "width", G_TYPE_INT,
                                          static_cast<int>(width), "height", G_TYPE_INT, static_cast<int>(height),
                                          "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
      g_object_set(source_, "caps", caps, nullptr);
      gst_caps_unref(caps);
      width_ = width;
      height_ = height;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(rgba.data(), rgba.size());
    GstFlowReturn flow = GST_FLOW_OK;
    g_signal_emit_by_name(source_, "push-buffer", buffer, &flow);
    gst_buffer_unref(buffer);
    if (flow != GST_FLOW_OK) return fail("video stopped");
    return {};
  }

  void setRate(const VideoRate& rate) override {
    g_object_set(encoder_, "target-bitrate", static_cast<gint>(rate.bitsPerSecond), nullptr);
  }

  std::optional<VideoFeedback> feedback() override {
    std::shared_ptr<GstPromise> promise(gst_promise_new(), gst_promise_unref);
    const GstStructure* reply = statsOf(webrtc_, promise);
    if (!reply) return std::nullopt;
    return feedbackIn(reply);
  }

  std::uint64_t bytesSent() override { return sent_.load(); }
  std::atomic<std::uint64_t>* sentCounter() { return &sent_; }

 private:
  GstElement* webrtc_;
  GstElement* source_;
  GstElement* encoder_;
  std::int64_t width_ = 0, height_ = 0;
  std::atomic<std::uint64_t> sent_{0};
};

void configureEncoder(GstElement* encoder) {
  g_object_set(encoder, "deadline", static_cast<gint64>(1), "target-bitrate", static_cast<gint>(kVideoStartBitrate),
               "lag-in-frames", 0, "cpu-used", kCpuUsed, "threads", kEncoderThreads, "keyframe-max-dist",
               kKeyframeMaxDistance, "buffer-size", kRateBufferMs, "buffer-initial-size", kRateBufferMs / 2,
               "buffer-optimal-size", kRateBufferMs / 2, nullptr);
  gst_util_set_object_arg(G_OBJECT(encoder), "end-usage", "cbr");
  gst_util_set_object_arg(G_OBJECT(encoder), "error-resilient", "default");
}

}  // namespace

Result<std::shared_ptr<VideoTrack>> addVp8Sender(GstElement* pipeline, GstElement* webrtc, int payloadType,
                                                 bool retransmit) {
  GstElement* source = make("appsrc");
  GstElement* convert = make("videoconvert");
  GstElement* encoder = make("vp8enc");
  GstElement* payloader = make("rtpvp8pay");
  GstElement* filter = make("capsfilter");
  GstElement* elements[] = {source, convert, encoder, payloader, filter};
  for (GstElement* element : elements) {
    if (element) continue;
    for (GstElement* made : elements) {
      if (made) gst_object_unref(gst_object_ref_sink(made));
    }
    return fail("video encoder unavailable");
  }
  g_object_set(source, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "max-buffers",
               static_cast<guint64>(1), nullptr);
  gst_util_set_object_arg(G_OBJECT(source), "leaky-type", "downstream");
  configureEncoder(encoder);
  g_object_set(payloader, "pt", static_cast<guint>(payloadType), "mtu", kRtpMtu, nullptr);
  gst_util_set_object_arg(G_OBJECT(payloader), "picture-id-mode", "15-bit");
  GstCaps* caps = vp8RtpCaps(payloadType);
  g_object_set(filter, "caps", caps, nullptr);

  gst_bin_add_many(GST_BIN(pipeline), source, convert, encoder, payloader, filter, nullptr);
  auto track = std::make_shared<GstVideoTrack>(webrtc, source, encoder);
  GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
  GstPad* out = gst_element_get_static_pad(filter, "src");
  bool linked = sink && gst_element_link_many(source, convert, encoder, payloader, filter, nullptr) &&
                gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  if (linked) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver) {
      // Lost packets are sent again when the viewer's NACK asks for them, as
      // RTX under the payload type the offer gave it for VP8 (webrtcbin puts
      // it in the answer). Without RTX in the offer the answer stays as it
      // was: no NACK that would go unanswered.
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                   caps, "do-nack", retransmit ? TRUE : FALSE, nullptr);
      gst_object_unref(transceiver);
    } else {
      linked = false;
    }
    gst_pad_add_probe(out, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &countBytes, track->sentCounter(), nullptr);
  }
  gst_caps_unref(caps);
  if (out) gst_object_unref(out);
  if (sink) gst_object_unref(sink);
  for (GstElement* element : elements) gst_element_sync_state_with_parent(element);
  if (!linked) return fail("video encoder unavailable");
  return std::shared_ptr<VideoTrack>(track);
}

Status addVp8Receiver(GstElement* webrtc) {
  g_object_set(webrtc, "latency", kReceiveLatencyMs, nullptr);
  GstCaps* caps = vp8RtpCaps(96);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                        &transceiver);
  gst_caps_unref(caps);
  if (!transceiver) return fail("video decoder unavailable");
  // Asks the host to send lost packets again (NACK, RTX in the offer).
  g_object_set(transceiver, "do-nack", TRUE, nullptr);
  gst_object_unref(transceiver);
  return {};
}

std::optional<VideoRequests> videoRequestsOf(GstElement* webrtc) {
  std::shared_ptr<GstPromise> promise(gst_promise_new(), gst_promise_unref);
  const GstStructure* reply = statsOf(webrtc, promise);
  const GstStructure* entry = reply ? entryOf(reply, GST_WEBRTC_STATS_INBOUND_RTP) : nullptr;
  if (!entry) return std::nullopt;
  return VideoRequests{.nacks = countIn(entry, "nack-count"),
                       .keyFrames = countIn(entry, "pli-count") + countIn(entry, "fir-count")};
}

namespace {

struct PictureSink {
  std::function<void(const DecodedPicture&)> picture;
};

GstFlowReturn onSample(GstElement* appsink, gpointer data) {
  GstSample* sample = nullptr;
  g_signal_emit_by_name(appsink, "pull-sample", &sample);
  if (!sample) return GST_FLOW_OK;
  const GstStructure* format = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
  gint width = 0, height = 0;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (format && gst_structure_get_int(format, "width", &width) && gst_structure_get_int(format, "height", &height) &&
      buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const auto size = static_cast<std::size_t>(4) * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (map.size >= size) {
      static_cast<PictureSink*>(data)->picture({.width = width, .height = height, .rgba = {map.data, size}});
    }
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

}  // namespace

void decodeVp8(GstElement* pipeline, GstPad* pad, std::function<void(const DecodedPicture&)> picture,
               std::atomic<std::uint64_t>* bytes) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* depayloader = make("rtpvp8depay");
  GstElement* decoder = make("vp8dec");
  GstElement* convert = make("videoconvert");
  GstElement* sink = make("appsink");
  GstElement* elements[] = {depayloader, decoder, convert, sink};
  for (GstElement* element : elements) {
    if (element) continue;
    for (GstElement* made : elements) {
      if (made) gst_object_unref(gst_object_ref_sink(made));
    }
    return;
  }
  // A lost packet leaves the frames after it broken until the next key frame:
  // the depayloader drops them and asks the host for one (a PLI) instead.
  g_object_set(depayloader, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
  GstCaps* rgba = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGBA", nullptr);
  g_object_set(sink, "caps", rgba, "emit-signals", TRUE, "sync", FALSE, "max-buffers", 2u, "drop", TRUE, nullptr);
  gst_caps_unref(rgba);
  g_signal_connect_data(sink, "new-sample", G_CALLBACK(&onSample), new PictureSink{std::move(picture)},
                        [](gpointer data, GClosure*) { delete static_cast<PictureSink*>(data); },
                        GConnectFlags(0));
  gst_bin_add_many(GST_BIN(pipeline), depayloader, decoder, convert, sink, nullptr);
  gst_element_link_many(depayloader, decoder, convert, sink, nullptr);
  for (GstElement* element : elements) gst_element_sync_state_with_parent(element);
  GstPad* input = gst_element_get_static_pad(depayloader, "sink");
  gst_pad_link(pad, input);
  gst_object_unref(input);
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &countBytes, bytes, nullptr);
}

}  // namespace orvalis
