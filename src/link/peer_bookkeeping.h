#pragma once
// What a peer connection keeps whatever WebRTC stack runs under it: the
// handlers and which threads are inside them, the progress of candidate
// gathering, the verdict on the certificate the peer presented, and the one
// close. Each stack's PeerConnection::Impl is one of these (it says how the
// stack shows the peer's certificate and how it is torn down), and
// peer_bookkeeping.cpp defines the members of PeerConnection that need
// nothing of the stack.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/scope.h"
#include "link/dtls_fingerprint.h"
#include "link/peer_connection.h"

namespace orvalis {

struct PeerBookkeeping {
  using Handlers = PeerConnection::Handlers;

  // Marks the calling thread as inside one of our handlers while it lives.
  // The stacks wait for their callbacks to return (pion) or run them under a
  // lock of their own (webrtcbin), so a close or a release from inside one
  // must move to a thread of its own.
  struct InHandler {
    InHandler();
    ~InHandler();
    InHandler(const InHandler&) = delete;
    InHandler& operator=(const InHandler&) = delete;
  };
  static bool inHandler();

  virtual ~PeerBookkeeping() = default;

  // The certificate the peer presented, as PEM; nothing while there is no
  // verdict to give (the connection is gone before the handshake). Called
  // with peerMutex held, after the DTLS handshake.
  virtual std::optional<std::string> peerCertificate() = 0;
  // Called once the channel has opened to the trusted peer, before `opened`.
  virtual void beforeOpened() {}
  // Tears the stack's connection down. Runs once, outside our handlers.
  virtual void tearDown(bool notifyPeer) = 0;

  void setHandlers(Handlers handlers);
  void dropHandlers();
  std::shared_ptr<const Handlers> current();
  void ended();
  // The channel opened, or a message came: each only after the DTLS handshake,
  // so the peer's certificate decides first; one that is not the peer's of the
  // description ends the link instead.
  void opened();
  void received(bool binary, std::span<const std::uint8_t> message);
  // A decoded picture of the received video; dropped before the peer is trusted.
  void pictureDecoded(const DecodedPicture& picture);

  // The remote description's fingerprints, taken before it is applied, so
  // before any handshake with the peer.
  void expectPeer(const std::string& remoteSdp);
  // Whether the peer presented the certificate its description names. Decided
  // once, when the channel opens, a message arrives or one is sent on the
  // open channel.
  bool trusted();
  bool refused() const;

  // Candidate gathering as the stack reports it.
  void candidateFound();
  void gatheringComplete();
  Status awaitCandidates(const ScopePtr& scope);

  std::chrono::milliseconds gatherSettle = kGatherSettle;
  std::shared_ptr<BoundedQueue<int>> gathered = std::make_shared<BoundedQueue<int>>(1);
  std::atomic<bool> closing{false};
  std::once_flag tornDown;

  // Who the peer is: the fingerprints its description names, and the verdict
  // on the certificate it presented, once the handshake is done.
  enum class Verdict { pending, trusted, refused };
  mutable std::mutex peerMutex;  // guards the two below, and what a stack reads the certificate from
  std::vector<Fingerprint> peerFingerprints;
  Verdict verdict = Verdict::pending;

 private:
  // Gathering as it goes: one token for the first local candidate, one for completion.
  enum Progress { firstCandidate, complete };
  std::shared_ptr<BoundedQueue<int>> progress_ = std::make_shared<BoundedQueue<int>>(2);
  std::atomic<bool> candidateSeen_{false};

  std::mutex handlersMutex_;
  std::shared_ptr<const Handlers> handlers_;
};

// The stack's Impl as its bookkeeping (defined beside the Impl).
PeerBookkeeping& bookkeeping(PeerConnection::Impl& impl);

}  // namespace orvalis
