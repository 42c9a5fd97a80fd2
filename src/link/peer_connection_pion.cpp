// The peer connection over Go's WebRTC stack (pion), through the C library
// built from pion/shim.go. The stack's own certificate check is off there:
// the peer's certificate is checked here against the fingerprints of its
// description, so that a wrong one is seen and refused as such.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "link/peer_bookkeeping.h"
#include "link/peer_connection.h"
#include "link/pion/peer_shim.h"

namespace orvalis {
namespace {

// The channel's ready states as the stack numbers them.
enum ChannelState { kNoChannel = 0, kConnecting = 1, kOpen = 2, kClosing = 3, kClosed = 4 };

// A string the library made, freed on every way out.
struct CString {
  char* text = nullptr;
  ~CString() { std::free(text); }
  std::string take(std::string_view fallback) const { return text ? std::string(text) : std::string(fallback); }
};

int toShim(SdpType type) {
  switch (type) {
    case SdpType::offer: return ORV_SDP_OFFER;
    case SdpType::pranswer: return ORV_SDP_PRANSWER;
    case SdpType::answer: return ORV_SDP_ANSWER;
    case SdpType::rollback: return ORV_SDP_ROLLBACK;
    case SdpType::unset: break;
  }
  return 0;
}

SdpType fromShim(int type) {
  switch (type) {
    case ORV_SDP_OFFER: return SdpType::offer;
    case ORV_SDP_PRANSWER: return SdpType::pranswer;
    case ORV_SDP_ANSWER: return SdpType::answer;
    case ORV_SDP_ROLLBACK: return SdpType::rollback;
  }
  return SdpType::unset;
}

// The certificate in the PEM form the fingerprint check reads; empty when the
// bytes are no certificate.
std::string pemOf(const std::uint8_t* der, std::size_t size) {
  const unsigned char* at = der;
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &at, static_cast<long>(size)), X509_free);
  if (!certificate) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_X509(out.get(), certificate.get()) != 1) return {};
  char* text = nullptr;
  const long length = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

// The stack's close waits for every handler to return, so a close from inside
// one moves to a thread of its own (PeerBookkeeping::inHandler).
struct PeerConnection::Impl final : PeerBookkeeping {
  std::uintptr_t handle = 0;
  bool channelMade = false;
  std::string stunServer;

  // The stack refuses a handshake without a certificate, so none means the
  // connection has been closed meanwhile: no verdict then.
  std::optional<std::string> peerCertificate() override {
    std::size_t size = 0;
    void* der = orv_peer_remote_certificate(handle, &size);
    if (!der) return std::nullopt;
    std::string pem = pemOf(static_cast<const std::uint8_t*>(der), size);
    std::free(der);
    return pem;
  }

  static void onEvent(std::uintptr_t context, int event, const void* data, std::size_t size) {
    InHandler in;
    auto* impl = reinterpret_cast<Impl*>(context);
    const std::span message(static_cast<const std::uint8_t*>(data), size);
    switch (event) {
      case ORV_PEER_OPENED: return impl->opened();
      case ORV_PEER_BINARY: return impl->received(true, message);
      case ORV_PEER_TEXT: return impl->received(false, message);
      case ORV_PEER_CANDIDATE: return impl->candidateFound();
      case ORV_PEER_GATHERED: return impl->gatheringComplete();
      case ORV_PEER_CHANNEL_CLOSED:
      case ORV_PEER_CHANNEL_ERROR:
      case ORV_PEER_ENDED: return impl->ended();
    }
  }

  void tearDown(bool notifyPeer) override { orv_peer_close(handle, notifyPeer ? 1 : 0); }
};

PeerBookkeeping& bookkeeping(PeerConnection::Impl& impl) { return impl; }

Result<std::shared_ptr<PeerConnection>> PeerConnection::create(const PeerOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->stunServer = options.stunServer;
  impl->gatherSettle = options.gatherSettle;
  // The stack's STUN transactions keep their own timing; stunRetransmission
  // has nothing to set here.
  CString error;
  impl->handle = orv_peer_create(const_cast<char*>(options.stunServer.c_str()), &Impl::onEvent,
                                 reinterpret_cast<std::uintptr_t>(impl.get()), &error.text);
  if (impl->handle == 0) return fail("webrtc unavailable");
  return std::make_shared<PeerConnection>(impl);
}

Status PeerConnection::createChannel() {
  CString error;
  if (orv_peer_create_channel(impl_->handle, &error.text) != 0) return fail("data channel unavailable");
  impl_->channelMade = true;
  return {};
}

namespace {

// The stack answers these calls at once, so a scope is only checked before.
Status applyDescription(std::uintptr_t handle, const ScopePtr& scope, const SessionDescription& description,
                        bool local) {
  if (scope->ended()) return fail(scope->error());
  if (description.type == SdpType::unset) return fail("invalid session description");
  CString error;
  if (orv_peer_set_description(handle, local ? 1 : 0, toShim(description.type),
                               const_cast<char*>(description.sdp.c_str()), &error.text) != 0) {
    return fail(error.take("invalid session description"));
  }
  return {};
}

Result<SessionDescription> createDescription(std::uintptr_t handle, const ScopePtr& scope, bool offer) {
  if (scope->ended()) return fail(scope->error());
  CString sdp, error;
  if (orv_peer_create_description(handle, offer ? 1 : 0, &sdp.text, &error.text) != 0) {
    return fail(error.take(offer ? "no offer created" : "no answer created"));
  }
  return SessionDescription{.type = offer ? SdpType::offer : SdpType::answer, .sdp = sdp.take("")};
}

}  // namespace

Status PeerConnection::setRemoteDescription(const ScopePtr& scope, const SessionDescription& description) {
  impl_->expectPeer(description.sdp);
  return applyDescription(impl_->handle, scope, description, false);
}

Status PeerConnection::setLocalDescription(const ScopePtr& scope, const SessionDescription& description) {
  return applyDescription(impl_->handle, scope, description, true);
}

Result<SessionDescription> PeerConnection::createOffer(const ScopePtr& scope) {
  return createDescription(impl_->handle, scope, true);
}

Result<SessionDescription> PeerConnection::createAnswer(const ScopePtr& scope) {
  return createDescription(impl_->handle, scope, false);
}

SessionDescription PeerConnection::localDescription() const {
  int type = 0;
  CString sdp;
  sdp.text = orv_peer_local_description(impl_->handle, &type);
  if (!sdp.text) return {};
  return SessionDescription{.type = fromShim(type), .sdp = sdp.take("")};
}

std::string PeerConnection::stunServer() const { return impl_->stunServer; }

Status PeerConnection::send(std::span<const std::uint8_t> message) {
  if (impl_->closing.load() || !impl_->channelMade) return fail("channel closed");
  const int state = orv_peer_channel_state(impl_->handle);
  if (state == kOpen && !impl_->trusted()) {
    impl_->ended();
    return fail("certificate mismatch");
  }
  const int sent = state == kOpen ? orv_peer_send(impl_->handle, const_cast<std::uint8_t*>(message.data()),
                                                  message.size())
                                  : ORV_SEND_CLOSED;
  if (sent == ORV_SEND_QUEUED) return {};
  // A message over the size limit leaves the channel and the link as they were.
  if (sent == ORV_SEND_REFUSED) return fail("message too large");
  // A closing or closed channel means the peer has left: the link is over now,
  // even if the stack's close notice comes only later.
  if (!impl_->closing.load()) {
    const int now = orv_peer_channel_state(impl_->handle);
    if (now == kClosing || now == kClosed) impl_->ended();
  }
  return fail("channel closed");
}

void PeerConnection::closeChannel() {
  if (!impl_->closing.load()) orv_peer_close_channel(impl_->handle);
}

// Video goes over webrtcbin only: viewers of a host on this stack get frames.
Result<std::shared_ptr<VideoTrack>> PeerConnection::addVideoSender(int, bool) { return fail("video unavailable"); }

Status PeerConnection::addVideoReceiver() { return fail("video unavailable"); }

std::uint64_t PeerConnection::videoBytesReceived() const { return 0; }

std::optional<VideoRequests> PeerConnection::videoRequestsSent() const { return std::nullopt; }

}  // namespace orvalis
