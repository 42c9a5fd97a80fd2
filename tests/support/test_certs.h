#pragma once
// The test certificates of scripts/make-certs.sh: a local authority, the
// relay's certificate for localhost and 127.0.0.1, one for another host name
// (otherhost) and one of an unknown authority (rogue). Made once per run in a
// temporary folder unless ORVALIS_TEST_CERT_DIR names one; SSL_CERT_FILE is set
// to the authority so that clients trust it.
#include <string>

namespace orvalis::testing {

// The folder with ca.pem, server.pem/.key, otherhost.pem/.key, rogue.pem/.key.
const std::string& testCertDir();

}  // namespace orvalis::testing
