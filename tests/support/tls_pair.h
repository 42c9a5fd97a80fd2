#pragma once
// A TLS handshake between a client and a server in one thread, over memory,
// for tests of how a client verifies a server: the server presents a chain of
// made certificates; the client trusts the roots it is given and is set up
// by ServerVerification.
#include <vector>

#include "rendezvous/server_verification.h"
#include "support/made_certs.h"

namespace orvalis::testing {

struct TlsOutcome {
  bool handshake = false;  // completed on both ends
  bool trusted = false;    // and ServerVerification::trusted after it
};

// `sent`: the server's certificate first, then the others it sends.
TlsOutcome connectOverMemory(const std::vector<MadeCert>& sent, const std::vector<MadeCert>& clientRoots,
                             const std::string& host, SystemChainCheck check);

}  // namespace orvalis::testing
