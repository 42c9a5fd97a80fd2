#pragma once
// How a TLS client trusts the server it connects to. OpenSSL verifies the
// chain against the loaded roots (trusted_roots.h) and the certificate against
// the host name. Where the system has a chain engine of its own (Windows,
// which fetches the roots it lacks on demand and so never has them all in its
// store beforehand), a chain whose only fault in OpenSSL's eyes is a root that
// is not among the loaded ones is left to that engine, which must then trust
// it for a TLS server of the same host name. Every other fault still fails the
// handshake, and with no system check a missing root fails it too.
#include <string>
#include <vector>

#include "core/bytes.h"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace orvalis {

// The system's verdict on `chain` (DER: the server's certificate first, then
// the others it sent) for a TLS server named `host` (a DNS name or an address
// literal): true only when the system trusts it.
using SystemChainCheck = bool (*)(const std::vector<Bytes>& chain, const std::string& host);

// The check that connections made from now on use; none, the default, leaves
// OpenSSL's verdict alone. Set once at start, before any connection.
void useSystemChainCheck(SystemChainCheck check);
SystemChainCheck systemChainCheck();

class ServerVerification {
 public:
  explicit ServerVerification(SystemChainCheck check) : check_(check) {}

  // Sets up `tls`, a client connection before its handshake, to verify the
  // server as `host` (the name it sends too). This object must outlive `tls`.
  void attach(SSL* tls, const std::string& host);

  // After a completed handshake: whether the server is trusted. False whenever
  // a part of the chain was left to the system and the system did not trust it.
  bool trusted(SSL* tls) const;

  ServerVerification(const ServerVerification&) = delete;
  ServerVerification& operator=(const ServerVerification&) = delete;

 private:
  static int onVerify(int preverified, X509_STORE_CTX* store);

  const SystemChainCheck check_;
  std::string host_;
  // OpenSSL found no loaded root for the chain and let the handshake go on.
  bool leftToSystem_ = false;
};

}  // namespace orvalis
