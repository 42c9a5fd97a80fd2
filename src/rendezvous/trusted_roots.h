#pragma once
// The roots that the relay's certificate must chain to.
typedef struct ssl_ctx_st SSL_CTX;

namespace orvalis {

// POSIX: OpenSSL's default store, which SSL_CERT_FILE and SSL_CERT_DIR may
// point elsewhere. Windows: the system's ROOT certificate store, which is
// where Windows keeps the roots its users and administrators trust, plus the
// file that SSL_CERT_FILE names when it is set; OpenSSL's compiled-in paths
// mean nothing there. Without any usable root every handshake fails, which is
// the safe outcome.
void loadTrustedRoots(SSL_CTX* context);

}  // namespace orvalis
