#include "link/peer_connection.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "link/gst_video.h"
#include "link/peer_bookkeeping.h"
#include "link/sctp_plugin.h"

namespace orvalis {
namespace {

// How long the pipeline stays up after the channel's close (see
// closeChannelBriefly).
constexpr auto kChannelCloseLinger = std::chrono::milliseconds(500);

// The pacing of the ICE agent's STUN transactions, gathering and connectivity
// checks alike: 5 ms, the least that RFC 8445 allows, in place of libnice's
// 20 ms. The controlling side nominates only once the checks it has scheduled
// are through, so with a dozen candidate pairs this takes a set-up from about
// 190 ms to 40 ms between the answer and the open channel.
constexpr guint kStunPacingMs = 5;

// A whole frame arrives as one burst of a few hundred datagrams, more than the
// default socket receive buffer holds; a datagram dropped there costs a full
// SCTP retransmission timeout (one second).
constexpr int kReceiveBuffer = 4 << 20;

// libnice hands out the socket of the selected pair only through its own API,
// which the GStreamer plugin has already loaded.
using SelectedSocketFn = GObject* (*)(GObject* agent, guint stream, guint component);

SelectedSocketFn selectedSocketFn() {
  static SelectedSocketFn fn = [] {
    void* library = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    return library ? reinterpret_cast<SelectedSocketFn>(dlsym(library, "nice_agent_get_selected_socket")) : nullptr;
  }();
  return fn;
}

std::string errorText(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

GstWebRTCSDPType toStack(SdpType type) {
  switch (type) {
    case SdpType::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SdpType::pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SdpType::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SdpType::rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    case SdpType::unset: break;
  }
  return GstWebRTCSDPType(0);
}

SdpType fromStack(GstWebRTCSDPType type) {
  switch (type) {
    case GST_WEBRTC_SDP_TYPE_OFFER: return SdpType::offer;
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return SdpType::pranswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return SdpType::answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SdpType::rollback;
  }
  return SdpType::unset;
}

SessionDescription fromStack(const GstWebRTCSessionDescription* description) {
  SessionDescription out;
  if (!description) return out;
  out.type = fromStack(description->type);
  if (description->sdp) {
    gchar* text = gst_sdp_message_as_text(description->sdp);
    out.sdp = text ? text : "";
    g_free(text);
  }
  return out;
}

using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, decltype(&gst_webrtc_session_description_free)>;

Result<DescriptionPtr> toStack(const SessionDescription& description) {
  if (description.type == SdpType::unset) return fail("invalid session description");
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK) {
    // The message is made before the text is read, and is ours on failure too.
    if (sdp) gst_sdp_message_free(sdp);
    return fail("invalid session description");
  }
  return DescriptionPtr(gst_webrtc_session_description_new(toStack(description.type), sdp),
                        gst_webrtc_session_description_free);
}

// Each call on webrtcbin that answers through a promise: emitted here, waited
// for on this thread. Ending the scope interrupts the wait.
class Promise {
 public:
  Promise() : promise_(gst_promise_new(), gst_promise_unref) {}
  GstPromise* get() const { return promise_.get(); }

  // The reply (owned by the promise), or the error it carries.
  Result<const GstStructure*> wait(const ScopePtr& scope) {
    auto interrupt = scope->onEnd([promise = promise_] { gst_promise_interrupt(promise.get()); });
    if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED) {
      return fail(scope->ended() ? scope->error() : Error{"webrtc call interrupted"});
    }
    const GstStructure* reply = gst_promise_get_reply(promise_.get());
    if (reply && gst_structure_has_field(reply, "error")) {
      GError* error = nullptr;
      gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
      return fail(errorText(error, "webrtc call failed"));
    }
    return reply;
  }

 private:
  std::shared_ptr<GstPromise> promise_;
};

}  // namespace

// Inside one of our handlers, tearing the pipeline down would deadlock: the
// close then moves to a thread of its own (PeerBookkeeping::inHandler).
struct PeerConnection::Impl final : PeerBookkeeping {
  GObject* agent = nullptr;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::atomic<std::uint64_t> videoBytes{0};

  // The DTLS transport of the data channel, whose certificate is the peer's
  // once the handshake is done; guarded by peerMutex.
  GObject* dtls = nullptr;

  // The last reference can go inside one of our handlers, on a thread of the
  // stack; webrtcbin joins its own threads when it is finalized, so the
  // release then happens on a thread of its own.
  ~Impl() {
    auto release = [dtls = dtls, agent = agent, channel = channel, pipeline = pipeline] {
      if (dtls) g_object_unref(dtls);
      if (agent) g_object_unref(agent);
      if (channel) g_object_unref(channel);
      if (pipeline) gst_object_unref(pipeline);
    };
    if (inHandler()) {
      std::thread(release).detach();
    } else {
      release();
    }
  }

  // webrtcbin runs the channel handlers under its own lock, which reading its
  // properties takes too: the transport is looked up here, on the caller's
  // thread after each description step (it exists from the first one on, long
  // before any handshake), and never from a handler.
  void holdDtlsTransport() {
    {
      std::lock_guard lock(peerMutex);
      if (dtls) return;
    }
    GObject* sctp = nullptr;
    g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (!sctp) return;
    GObject* found = nullptr;
    g_object_get(sctp, "transport", &found, nullptr);
    g_object_unref(sctp);
    std::lock_guard lock(peerMutex);
    if (!dtls) {
      dtls = found;
    } else if (found) {
      g_object_unref(found);
    }
  }

  // Without the transport, or before it has one, the certificate is none,
  // which no fingerprint names.
  std::optional<std::string> peerCertificate() override {
    std::string pem;
    if (dtls) {
      gchar* text = nullptr;
      g_object_get(dtls, "remote-certificate", &text, nullptr);
      pem = text ? text : "";
      g_free(text);
    }
    return pem;
  }

  bool channelGone() const {
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING || state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state{};
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED || state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
      static_cast<Impl*>(data)->ended();
    }
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<Impl*>(data)->gatheringComplete();
  }

  // webrtcbin adds each candidate to the local description before it announces it.
  static void onIceCandidate(GstElement*, guint, gchar*, gpointer data) { static_cast<Impl*>(data)->candidateFound(); }

  void beforeOpened() override { enlargeReceiveBuffer(); }

  void enlargeReceiveBuffer() {
    auto selectedSocket = selectedSocketFn();
    if (!agent || !selectedSocket) return;
    // webrtcbin makes one ICE stream per transport; the data channel has the first.
    if (GObject* socket = selectedSocket(agent, 1, 1)) {
      int fd = -1;
      g_object_get(socket, "fd", &fd, nullptr);
      if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
      g_object_unref(socket);
    }
  }

  // webrtcbin adds a source pad for each received media stream: only the
  // receive-only video asked for by addVideoReceiver.
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    decodeVp8(
        impl->pipeline, pad, [impl](const DecodedPicture& picture) { impl->pictureDecoded(picture); },
        &impl->videoBytes);
  }

  static void onOpen(GstWebRTCDataChannel*, gpointer data) { static_cast<Impl*>(data)->opened(); }

  static void onClose(GstWebRTCDataChannel*, gpointer data) { static_cast<Impl*>(data)->ended(); }

  static void onError(GstWebRTCDataChannel*, GError*, gpointer data) { static_cast<Impl*>(data)->ended(); }

  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    std::span<const std::uint8_t> message;
    if (bytes) {
      gsize size = 0;
      auto* start = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
      message = {start, size};
    }
    static_cast<Impl*>(data)->received(true, message);
  }

  static void onString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    std::string_view view = text ? text : "";
    static_cast<Impl*>(data)->received(false, {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()});
  }

  // Nothing reads the bus, so every message is dropped here. A handler that
  // drops a message owns it: a message left unreleased keeps its source
  // element, and with it the whole pipeline, alive.
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) static_cast<Impl*>(data)->ended();
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  // A send waiting for room in a full SCTP buffer can keep the pipeline from
  // stopping; flushing the SCTP encoders first lets every close finish.
  void flushSctp() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    gst_iterator_foreach(
        it,
        [](const GValue* value, gpointer) {
          auto* element = GST_ELEMENT(g_value_get_object(value));
          GstElementFactory* factory = gst_element_get_factory(element);
          if (!factory || std::string_view(gst_plugin_feature_get_name(factory)) != "sctpenc") return;
          if (GstPad* src = gst_element_get_static_pad(element, "src")) {
            gst_pad_send_event(src, gst_event_new_flush_start());
            gst_object_unref(src);
          }
        },
        nullptr);
    gst_iterator_free(it);
  }

  // Closing the channel first tells the other side at once instead of after
  // its ICE checks give up. The stack reports the channel closed as soon as it
  // has asked for the channel's stream to be reset, before that request has
  // made its way out, and no later notice says the viewer has it: a pipeline
  // taken down at once drops it, and a browser is then left to notice the
  // silence (15 s). So the pipeline stays up a short while after the close.
  void closeChannelBriefly() {
    GstWebRTCDataChannelState state{};
    g_object_get(channel, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
    gst_webrtc_data_channel_close(channel);
    std::this_thread::sleep_for(kChannelCloseLinger);
  }

  void tearDown(bool notifyPeer) override {
    if (channel && notifyPeer) closeChannelBriefly();
    flushSctp();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (channel) g_signal_handlers_disconnect_by_data(channel, this);
    g_signal_handlers_disconnect_by_data(webrtc, this);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
};

PeerBookkeeping& bookkeeping(PeerConnection::Impl& impl) { return impl; }

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const PeerOptions& options) {
  initGStreamer();
  auto impl = std::make_shared<Impl>();
  impl->pipeline = gst_pipeline_new(nullptr);
  impl->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!impl->pipeline || !impl->webrtc) {
    if (impl->webrtc) gst_object_unref(gst_object_ref_sink(impl->webrtc));
    impl->webrtc = nullptr;
    return fail("webrtc unavailable");
  }
  gst_bin_add(GST_BIN(impl->pipeline), impl->webrtc);
  impl->gatherSettle = options.gatherSettle;
  if (!options.stunServer.empty()) g_object_set(impl->webrtc, "stun-server", options.stunServer.c_str(), nullptr);

  GObject* ice = nullptr;
  g_object_get(impl->webrtc, "ice-agent", &ice, nullptr);
  if (ice) {
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, "stun-pacing-timer", kStunPacingMs, nullptr);
      if (options.stunRetransmission.count() > 0) {
        g_object_set(agent, "stun-initial-timeout", static_cast<guint>(options.stunRetransmission.count()), nullptr);
      }
      impl->agent = agent;
    }
    g_object_unref(ice);
  }

  GstBus* bus = gst_element_get_bus(impl->pipeline);
  gst_bus_set_sync_handler(bus, &Impl::onBusMessage, impl.get(), nullptr);
  gst_object_unref(bus);
  g_signal_connect(impl->webrtc, "notify::connection-state", G_CALLBACK(&Impl::onConnectionState), impl.get());
  g_signal_connect(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(&Impl::onGatheringState), impl.get());
  g_signal_connect(impl->webrtc, "on-ice-candidate", G_CALLBACK(&Impl::onIceCandidate), impl.get());

  auto peer = std::make_shared<PeerConnection>(impl);
  if (gst_element_set_state(impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("webrtc unavailable");
  }
  return peer;
}

Status PeerConnection::createChannel() {
  GstStructure* options =
      gst_structure_new("options", "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, 0, nullptr);
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(impl_->webrtc, "create-data-channel", std::string(kChannelLabel).c_str(), options, &channel);
  gst_structure_free(options);
  if (!channel) return fail("data channel unavailable");
  impl_->channel = channel;
  g_signal_connect(channel, "on-open", G_CALLBACK(&Impl::onOpen), impl_.get());
  g_signal_connect(channel, "on-close", G_CALLBACK(&Impl::onClose), impl_.get());
  g_signal_connect(channel, "on-error", G_CALLBACK(&Impl::onError), impl_.get());
  g_signal_connect(channel, "on-message-data", G_CALLBACK(&Impl::onData), impl_.get());
  g_signal_connect(channel, "on-message-string", G_CALLBACK(&Impl::onString), impl_.get());
  return {};
}

Status PeerConnection::setRemoteDescription(const ScopePtr& scope, const SessionDescription& description) {
  auto stack = toStack(description);
  if (!stack) return fail(stack.error());
  impl_->expectPeer(description.sdp);
  Promise promise;
  g_signal_emit_by_name(impl_->webrtc, "set-remote-description", stack->get(), promise.get());
  if (auto reply = promise.wait(scope); !reply) return fail(reply.error());
  impl_->holdDtlsTransport();
  return {};
}

Status PeerConnection::setLocalDescription(const ScopePtr& scope, const SessionDescription& description) {
  auto stack = toStack(description);
  if (!stack) return fail(stack.error());
  Promise promise;
  g_signal_emit_by_name(impl_->webrtc, "set-local-description", stack->get(), promise.get());
  if (auto reply = promise.wait(scope); !reply) return fail(reply.error());
  impl_->holdDtlsTransport();
  return {};
}

namespace {

Result<SessionDescription> createDescription(GstElement* webrtc, const ScopePtr& scope, const char* kind) {
  Promise promise;
  g_signal_emit_by_name(webrtc, kind == std::string_view("offer") ? "create-offer" : "create-answer", nullptr,
                        promise.get());
  auto reply = promise.wait(scope);
  if (!reply) return fail(reply.error());
  GstWebRTCSessionDescription* description = nullptr;
  if (!*reply || !gst_structure_get(*reply, kind, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr)) {
    return fail(std::string("no ") + kind + " created");
  }
  auto out = fromStack(description);
  gst_webrtc_session_description_free(description);
  return out;
}

}  // namespace

Result<SessionDescription> PeerConnection::createOffer(const ScopePtr& scope) {
  return createDescription(impl_->webrtc, scope, "offer");
}

Result<SessionDescription> PeerConnection::createAnswer(const ScopePtr& scope) {
  return createDescription(impl_->webrtc, scope, "answer");
}

SessionDescription PeerConnection::localDescription() const {
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(impl_->webrtc, "local-description", &description, nullptr);
  auto out = fromStack(description);
  if (description) gst_webrtc_session_description_free(description);
  return out;
}

std::string PeerConnection::stunServer() const {
  gchar* server = nullptr;
  g_object_get(impl_->webrtc, "stun-server", &server, nullptr);
  std::string out = server ? server : "";
  g_free(server);
  return out;
}

Status PeerConnection::send(std::span<const std::uint8_t> message) {
  if (impl_->closing.load() || !impl_->channel) return fail("channel closed");
  GstWebRTCDataChannelState state{};
  g_object_get(impl_->channel, "ready-state", &state, nullptr);
  const bool open = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  if (open && !impl_->trusted()) {
    impl_->ended();
    return fail("certificate mismatch");
  }
  GError* error = nullptr;
  bool sent = false;
  if (open) {
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    sent = gst_webrtc_data_channel_send_data_full(impl_->channel, bytes, &error);
    g_bytes_unref(bytes);
  }
  if (sent) return {};
  // A closing or closed channel means the peer has left: the link is over now,
  // even if the stack's close notice comes only later. Any other refusal (a
  // message over the size limit) leaves the channel and the link as they were.
  if (!impl_->closing.load() && impl_->channelGone()) impl_->ended();
  return fail(errorText(error, "channel closed"));
}

Result<std::shared_ptr<VideoTrack>> PeerConnection::addVideoSender(int payloadType, bool retransmit) {
  // One transport for the channel and the video, as the viewer offers them.
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  return addVp8Sender(impl_->pipeline, impl_->webrtc, payloadType, retransmit);
}

Status PeerConnection::addVideoReceiver() {
  g_object_set(impl_->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (auto added = addVp8Receiver(impl_->webrtc); !added) return added;
  g_signal_connect(impl_->webrtc, "pad-added", G_CALLBACK(&Impl::onPadAdded), impl_.get());
  return {};
}

std::uint64_t PeerConnection::videoBytesReceived() const { return impl_->videoBytes.load(); }

std::optional<VideoRequests> PeerConnection::videoRequestsSent() const { return videoRequestsOf(impl_->webrtc); }

void PeerConnection::closeChannel() {
  if (!impl_->closing.load() && impl_->channel) gst_webrtc_data_channel_close(impl_->channel);
}

}  // namespace orvalis
