#include "link/peer_warmup.h"

#include "core/scope.h"
#include "link/peer_connection.h"

namespace orvalis {

void warmUpPeerLink() {
  auto peer = PeerConnection::create({});
  if (!peer) return;
  // Creating an offer builds the DTLS transport, which makes the certificate
  // that every later connection of the process reuses.
  if ((*peer)->createChannel()) (void)(*peer)->createOffer(Scope::root()->childWithTimeout(std::chrono::seconds(5)));
  (*peer)->close();
}

}  // namespace orvalis
