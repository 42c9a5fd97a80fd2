// The peer connection over Go's WebRTC stack (pion), through the C library
// built from pion/shim.go. The stack's own certificate check is off there:
// the peer's certificate is checked here against the fingerprints of its
// description, so that a wrong one is seen and refused as such.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link/dtls_fingerprint.h"
#include "link/peer_connection.h"
#include "link/pion/peer_shim.h"

namespace orvalis {
namespace {

// Depth of our own handlers on this thread: the stack's close waits for every
// handler to return, so a close from inside one moves to a thread of its own.
thread_local int handlerDepth = 0;

struct InHandler {
  InHandler() { ++handlerDepth; }
  ~InHandler() { --handlerDepth; }
};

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

struct PeerConnection::Impl {
  std::uintptr_t handle = 0;
  bool channelMade = false;
  std::string stunServer;
  std::chrono::milliseconds gatherSettle = kGatherSettle;
  std::shared_ptr<BoundedQueue<int>> gathered = std::make_shared<BoundedQueue<int>>(1);
  // Gathering as it goes: one token for the first local candidate, one for completion.
  enum Progress { firstCandidate, complete };
  std::shared_ptr<BoundedQueue<int>> progress = std::make_shared<BoundedQueue<int>>(2);
  std::atomic<bool> candidateSeen{false};
  std::atomic<bool> closing{false};
  std::once_flag tornDown;

  std::mutex mutex;  // guards handlers
  std::shared_ptr<const Handlers> handlers;

  // Who the peer is: the fingerprints its description names, and the verdict
  // on the certificate it presented, once the handshake is done.
  enum class Verdict { pending, trusted, refused };
  mutable std::mutex peerMutex;  // guards the two below
  std::vector<Fingerprint> peerFingerprints;
  Verdict verdict = Verdict::pending;

  std::shared_ptr<const Handlers> current() {
    std::lock_guard lock(mutex);
    return handlers;
  }

  void ended() {
    InHandler in;
    if (auto h = current(); h && h->ended) h->ended();
  }

  // Whether the peer presented the certificate its description names. Decided
  // once, when the channel opens, a message arrives or one is sent on the open
  // channel: each of these comes only after the DTLS handshake.
  // The stack refuses a handshake without a certificate, so none means the
  // connection has been closed meanwhile: no verdict then.
  bool trusted() {
    std::lock_guard lock(peerMutex);
    if (verdict == Verdict::pending) {
      std::size_t size = 0;
      void* der = orv_peer_remote_certificate(handle, &size);
      if (!der) return false;
      const std::string pem = pemOf(static_cast<const std::uint8_t*>(der), size);
      std::free(der);
      verdict = certificateMatches(pem, peerFingerprints) ? Verdict::trusted : Verdict::refused;
    }
    return verdict == Verdict::trusted;
  }

  void message(bool binary, const void* data, std::size_t size) {
    if (!trusted()) return ended();
    auto h = current();
    if (!h || !h->message) return;
    const auto* start = static_cast<const std::uint8_t*>(data);
    h->message(binary, size ? Bytes(start, start + size) : Bytes{});
  }

  static void onEvent(std::uintptr_t context, int event, const void* data, std::size_t size) {
    InHandler in;
    auto* impl = reinterpret_cast<Impl*>(context);
    switch (event) {
      case ORV_PEER_OPENED:
        // A channel to anyone but the peer of the description never counts as open.
        if (!impl->trusted()) return impl->ended();
        if (auto h = impl->current(); h && h->opened) h->opened();
        return;
      case ORV_PEER_BINARY: return impl->message(true, data, size);
      case ORV_PEER_TEXT: return impl->message(false, data, size);
      case ORV_PEER_CANDIDATE:
        if (!impl->candidateSeen.exchange(true)) impl->progress->tryPush(firstCandidate);
        return;
      case ORV_PEER_GATHERED:
        impl->gathered->tryPush(1);
        impl->progress->tryPush(complete);
        return;
      case ORV_PEER_CHANNEL_CLOSED:
      case ORV_PEER_CHANNEL_ERROR:
      case ORV_PEER_ENDED: return impl->ended();
    }
  }

  void tearDown(bool notifyPeer) {
    std::call_once(tornDown, [&] { orv_peer_close(handle, notifyPeer ? 1 : 0); });
  }
};

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { close(); }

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

void PeerConnection::setHandlers(Handlers handlers) {
  auto shared = std::make_shared<const Handlers>(std::move(handlers));
  std::lock_guard lock(impl_->mutex);
  impl_->handlers = std::move(shared);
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
  // Known before the description is applied, so before any handshake with the peer.
  {
    std::lock_guard lock(impl_->peerMutex);
    impl_->peerFingerprints = sdpFingerprints(description.sdp);
  }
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

std::shared_ptr<BoundedQueue<int>> PeerConnection::gatheringNotice() const { return impl_->gathered; }

Status PeerConnection::awaitCandidates(const ScopePtr& scope) {
  auto first = impl_->progress->pop(*scope);
  if (first.end != WaitEnd::item) return fail(scope->error());
  if (*first.item == Impl::complete) return {};
  auto settled = BoundedQueue<int>::Clock::now() + impl_->gatherSettle;
  if (impl_->progress->pop(*scope, settled).end == WaitEnd::scopeEnded) return fail(scope->error());
  return {};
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

bool PeerConnection::peerRefused() const {
  std::lock_guard lock(impl_->peerMutex);
  return impl_->verdict == Impl::Verdict::refused;
}

void PeerConnection::closeChannel() {
  if (!impl_->closing.load()) orv_peer_close_channel(impl_->handle);
}

void PeerConnection::close() { shutDown(true); }

void PeerConnection::abandon() { shutDown(false); }

void PeerConnection::shutDown(bool notifyPeer) {
  if (impl_->closing.exchange(true)) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers.reset();
  }
  if (handlerDepth > 0) {
    std::thread([impl = impl_, notifyPeer] { impl->tearDown(notifyPeer); }).detach();
  } else {
    impl_->tearDown(notifyPeer);
  }
}

}  // namespace orvalis
