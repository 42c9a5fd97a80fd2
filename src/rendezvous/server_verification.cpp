#include "rendezvous/server_verification.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace orvalis {
namespace {

std::atomic<SystemChainCheck> installedCheck{nullptr};

// Where each connection finds its ServerVerification from inside OpenSSL's callback.
int verificationIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's ways of saying that it found no loaded root for the chain: the
// issuer of its last certificate is unknown (the server sent the whole chain
// but its root, or only its own certificate), or the server sent a root that
// is not among the loaded ones.
bool rootNotLoaded(long error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

void useSystemChainCheck(SystemChainCheck check) { installedCheck.store(check); }

SystemChainCheck systemChainCheck() { return installedCheck.load(); }

void ServerVerification::attach(SSL* tls, const std::string& host) {
  host_ = host;
  leftToSystem_ = false;
  SSL_set_ex_data(tls, verificationIndex(), this);
  // The certificate must name the host (an address literal as an address).
  X509_VERIFY_PARAM* param = SSL_get0_param(tls);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    SSL_set_tlsext_host_name(tls, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  SSL_set_verify(tls, SSL_VERIFY_PEER, &ServerVerification::onVerify);
}

// Called for each certificate of the chain and each fault OpenSSL finds; a
// zero return fails the handshake. Only a missing root, and only with a
// system check to leave it to, is let through; the rest of the verification
// (signatures up the chain, validity dates, purpose, host name) goes on and
// comes back here with any further fault.
int ServerVerification::onVerify(int preverified, X509_STORE_CTX* store) {
  if (preverified == 1) return 1;
  auto* tls = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = tls == nullptr ? nullptr : static_cast<ServerVerification*>(SSL_get_ex_data(tls, verificationIndex()));
  if (self == nullptr || self->check_ == nullptr || !rootNotLoaded(X509_STORE_CTX_get_error(store))) return 0;
  self->leftToSystem_ = true;
  return 1;
}

bool ServerVerification::trusted(SSL* tls) const {
  X509* server = SSL_get0_peer_certificate(tls);
  if (server == nullptr) return false;
  const long result = SSL_get_verify_result(tls);
  if (!leftToSystem_) return result == X509_V_OK;
  if (result != X509_V_OK && !rootNotLoaded(result)) return false;
  // As a client sees it, the server's certificate comes first.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(tls);
  const int count = sent == nullptr ? 0 : sk_X509_num(sent);
  if (count == 0 || X509_cmp(sk_X509_value(sent, 0), server) != 0) return false;
  std::vector<Bytes> chain;
  for (int i = 0; i < count; ++i) {
    const int size = i2d_X509(sk_X509_value(sent, i), nullptr);
    if (size <= 0) return false;
    Bytes der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_X509(sk_X509_value(sent, i), &out) != size) return false;
    chain.push_back(std::move(der));
  }
  return check_(chain, host_);
}

}  // namespace orvalis
