#include "support/tls_pair.h"

#include <openssl/ssl.h>

#include <memory>

namespace orvalis::testing {

TlsOutcome connectOverMemory(const std::vector<MadeCert>& sent, const std::vector<MadeCert>& clientRoots,
                             const std::string& host, SystemChainCheck check) {
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  using Connection = std::unique_ptr<SSL, decltype(&SSL_free)>;
  Context clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  Context serverContext(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!clientContext || !serverContext || sent.empty()) return {};
  for (const auto& root : clientRoots) X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), root.cert.get());
  if (SSL_CTX_use_certificate(serverContext.get(), sent.front().cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverContext.get(), sent.front().key.get()) != 1)
    return {};
  for (std::size_t i = 1; i < sent.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(serverContext.get(), sent[i].cert.get()) != 1) return {};
  }

  Connection client(SSL_new(clientContext.get()), SSL_free);
  Connection server(SSL_new(serverContext.get()), SSL_free);
  if (!client || !server) return {};
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return {};
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  ServerVerification verification(check);
  verification.attach(client.get(), host);
  bool clientDone = false, serverDone = false;
  // Each round moves the handshake on by at least one flight, or it has failed.
  for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
    for (auto [tls, done] : {std::pair{client.get(), &clientDone}, std::pair{server.get(), &serverDone}}) {
      if (*done) continue;
      const int result = SSL_do_handshake(tls);
      if (result == 1) {
        *done = true;
      } else if (const int error = SSL_get_error(tls, result); error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        return {};
      }
    }
  }
  if (!(clientDone && serverDone)) return {};
  return {true, verification.trusted(client.get())};
}

}  // namespace orvalis::testing
