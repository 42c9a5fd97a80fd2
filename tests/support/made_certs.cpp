#include "support/made_certs.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace orvalis::testing {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "extension");
  require(X509_add_ext(cert, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

}  // namespace

Bytes MadeCert::der() const {
  const int size = i2d_X509(cert.get(), nullptr);
  require(size > 0, "encoding");
  Bytes out(static_cast<std::size_t>(size));
  unsigned char* at = out.data();
  i2d_X509(cert.get(), &at);
  return out;
}

MadeCert makeCert(const CertRequest& request, const MadeCert* issuer) {
  MadeCert made{std::shared_ptr<X509>(X509_new(), X509_free), std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)};
  require(made.cert && made.key, "allocating");
  X509* cert = made.cert.get();
  require(X509_set_version(cert, X509_VERSION_3) == 1, "version");
  unsigned char serial[16];
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  require(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr, "serial");
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(cert);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0) == 1,
          "name");
  X509* signer = issuer == nullptr ? cert : issuer->cert.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
  require(X509_gmtime_adj(X509_getm_notBefore(cert), request.validFromDays * 86'400) != nullptr, "dates");
  require(X509_gmtime_adj(X509_getm_notAfter(cert), request.validToDays * 86'400) != nullptr, "dates");
  require(X509_set_pubkey(cert, made.key.get()) == 1, "key");
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (request.authority) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  if (!request.subjectAltName.empty()) addExtension(cert, signer, NID_subject_alt_name, request.subjectAltName);
  EVP_PKEY* signingKey = issuer == nullptr ? made.key.get() : issuer->key.get();
  require(X509_sign(cert, signingKey, EVP_sha256()) > 0, "signing");
  return made;
}

}  // namespace orvalis::testing
