#pragma once
// Windows' own verdict on a TLS server's certificate chain: its chain engine,
// which finds the issuers in the system's stores and fetches those it lacks,
// roots included, as Windows does for its own connections, and the SSL
// policy for a server of the given name. CRYPT32 is loaded from the system
// directory (system_library.h).
#include <string>
#include <vector>

#include "core/bytes.h"

namespace orvalis::platform {

// `chain`: DER, the server's certificate first, then the others it sent;
// `host`: the name (or address) the connection was made to. True only when
// the chain engine built a chain to a trusted root with no fault and the SSL
// policy holds for `host`; any failure on the way is false. Revocation is not
// checked (as OpenSSL does not check it).
bool windowsTrustsServer(const std::vector<Bytes>& chain, const std::string& host);

}  // namespace orvalis::platform
