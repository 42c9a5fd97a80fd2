#include "rendezvous/trusted_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>

#include "platform/windows/system_library.h"
#endif

namespace orvalis {

#ifdef _WIN32

void loadTrustedRoots(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // CRYPT32 from the system folder (not imported, which would look beside
  // the program first); without it, no system root is trusted.
  platform::SystemLibrary& crypt32 = platform::crypt32();
  auto* const openStore = crypt32.procedure<decltype(::CertOpenSystemStoreW)>("CertOpenSystemStoreW");
  auto* const nextCert = crypt32.procedure<decltype(::CertEnumCertificatesInStore)>("CertEnumCertificatesInStore");
  auto* const closeStore = crypt32.procedure<decltype(::CertCloseStore)>("CertCloseStore");
  HCERTSTORE system = nullptr;
  if (openStore != nullptr && nextCert != nullptr && closeStore != nullptr) system = openStore(0, L"ROOT");
  if (system != nullptr) {
    for (PCCERT_CONTEXT cert = nextCert(system, nullptr); cert != nullptr; cert = nextCert(system, cert)) {
      const unsigned char* der = cert->pbCertEncoded;
      if (X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded)); x509 != nullptr) {
        // A root that is already there (the same one twice) is no error.
        X509_STORE_add_cert(store, x509);
        X509_free(x509);
      }
    }
    closeStore(system, 0);
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    X509_STORE_load_file(store, file);
  }
}

#else

void loadTrustedRoots(SSL_CTX* context) { SSL_CTX_set_default_verify_paths(context); }

#endif

}  // namespace orvalis
