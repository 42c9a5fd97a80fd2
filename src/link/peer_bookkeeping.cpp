#include "link/peer_bookkeeping.h"

#include <thread>
#include <utility>

namespace orvalis {
namespace {

thread_local int handlerDepth = 0;

}  // namespace

PeerBookkeeping::InHandler::InHandler() { ++handlerDepth; }

PeerBookkeeping::InHandler::~InHandler() { --handlerDepth; }

bool PeerBookkeeping::inHandler() { return handlerDepth > 0; }

void PeerBookkeeping::setHandlers(Handlers handlers) {
  auto shared = std::make_shared<const Handlers>(std::move(handlers));
  std::lock_guard lock(handlersMutex_);
  handlers_ = std::move(shared);
}

void PeerBookkeeping::dropHandlers() {
  std::lock_guard lock(handlersMutex_);
  handlers_.reset();
}

std::shared_ptr<const PeerBookkeeping::Handlers> PeerBookkeeping::current() {
  std::lock_guard lock(handlersMutex_);
  return handlers_;
}

void PeerBookkeeping::ended() {
  InHandler in;
  if (auto h = current(); h && h->ended) h->ended();
}

void PeerBookkeeping::opened() {
  InHandler in;
  if (!trusted()) return ended();
  beforeOpened();
  if (auto h = current(); h && h->opened) h->opened();
}

void PeerBookkeeping::received(bool binary, std::span<const std::uint8_t> message) {
  InHandler in;
  if (!trusted()) return ended();
  auto h = current();
  if (!h || !h->message) return;
  h->message(binary, Bytes(message.begin(), message.end()));
}

void PeerBookkeeping::pictureDecoded(const DecodedPicture& picture) {
  InHandler in;
  if (!trusted()) return;
  if (auto h = current(); h && h->picture) h->picture(picture);
}

void PeerBookkeeping::expectPeer(const std::string& remoteSdp) {
  std::lock_guard lock(peerMutex);
  peerFingerprints = sdpFingerprints(remoteSdp);
}

bool PeerBookkeeping::trusted() {
  std::lock_guard lock(peerMutex);
  if (verdict == Verdict::pending) {
    const auto pem = peerCertificate();
    if (!pem) return false;
    verdict = certificateMatches(*pem, peerFingerprints) ? Verdict::trusted : Verdict::refused;
  }
  return verdict == Verdict::trusted;
}

bool PeerBookkeeping::refused() const {
  std::lock_guard lock(peerMutex);
  return verdict == Verdict::refused;
}

void PeerBookkeeping::candidateFound() {
  if (!candidateSeen_.exchange(true)) progress_->tryPush(firstCandidate);
}

void PeerBookkeeping::gatheringComplete() {
  gathered->tryPush(1);
  progress_->tryPush(complete);
}

Status PeerBookkeeping::awaitCandidates(const ScopePtr& scope) {
  auto first = progress_->pop(*scope);
  if (first.end != WaitEnd::item) return fail(scope->error());
  if (*first.item == complete) return {};
  auto settled = BoundedQueue<int>::Clock::now() + gatherSettle;
  if (progress_->pop(*scope, settled).end == WaitEnd::scopeEnded) return fail(scope->error());
  return {};
}

// The members of PeerConnection that are the same over every stack.

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::setHandlers(Handlers handlers) { bookkeeping(*impl_).setHandlers(std::move(handlers)); }

std::shared_ptr<BoundedQueue<int>> PeerConnection::gatheringNotice() const { return bookkeeping(*impl_).gathered; }

Status PeerConnection::awaitCandidates(const ScopePtr& scope) { return bookkeeping(*impl_).awaitCandidates(scope); }

bool PeerConnection::peerRefused() const { return bookkeeping(*impl_).refused(); }

void PeerConnection::close() { shutDown(true); }

void PeerConnection::abandon() { shutDown(false); }

void PeerConnection::shutDown(bool notifyPeer) {
  PeerBookkeeping& book = bookkeeping(*impl_);
  if (book.closing.exchange(true)) return;
  book.dropHandlers();
  auto tearDown = [impl = impl_, notifyPeer] {
    PeerBookkeeping& book = bookkeeping(*impl);
    std::call_once(book.tornDown, [&] { book.tearDown(notifyPeer); });
  };
  if (PeerBookkeeping::inHandler()) {
    std::thread(tearDown).detach();
  } else {
    tearDown();
  }
}

}  // namespace orvalis
