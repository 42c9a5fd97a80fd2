#include "rendezvous/tls_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace orvalis {

bool startTlsLibraryWithoutSettings() {
  // The first call decides for the process: a later one that asks for the
  // settings file finds the question already answered.
  return OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace orvalis
