#pragma once
// Certificates made in the test process with OpenSSL (P-256 keys, SHA-256):
// authorities, intermediates and server certificates, for tests that need a
// chain of their own on any system, Windows under Wine included.
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/bytes.h"

namespace orvalis::testing {

struct MadeCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  Bytes der() const;
};

struct CertRequest {
  std::string commonName;
  std::string subjectAltName{};  // "DNS:relay.test", or empty for an authority
  bool authority = false;
  long validFromDays = -1;  // from now
  long validToDays = 30;
};

// Self-signed when `issuer` is null.
MadeCert makeCert(const CertRequest& request, const MadeCert* issuer = nullptr);

}  // namespace orvalis::testing
