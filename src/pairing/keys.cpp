#include "pairing/keys.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pairing/protocol_constants.h"

namespace orvalis {
namespace {

constexpr std::string_view kAuthenticationFailed = "message authentication failed";

// HMAC-SHA256 and AES-256-GCM with valid sizes fail only when OpenSSL cannot
// allocate; a zero subkey or an unsealed message must never get out instead.
void require(bool ok) {
  if (!ok) std::abort();
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

CipherContext gcmContext(bool encrypt, const Subkey& key, std::span<const std::uint8_t, kNonceSize> nonce) {
  CipherContext context(EVP_CIPHER_CTX_new());
  require(context != nullptr);
  require(EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1);
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1);
  require(EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1);
  return context;
}

}  // namespace

Subkey derive(std::span<const std::uint8_t> key, std::string_view label) {
  std::string message;
  message.reserve(kLabelPrefix.size() + label.size());
  message.append(kLabelPrefix).append(label);
  // HMAC() wants a non-null key pointer even for an empty key.
  static constexpr std::uint8_t kNoKey = 0;
  Subkey subkey;
  unsigned int length = 0;
  require(HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(), subkey.data(), &length) != nullptr);
  require(length == subkey.size());
  return subkey;
}

Bytes Box::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> plaintext) const {
  const CipherContext context = gcmContext(true, key_, nonce);
  Bytes sealed(plaintext.size() + kTagSize);
  int length = 0;
  if (!plaintext.empty())
    require(EVP_EncryptUpdate(context.get(), sealed.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1);
  int finalLength = 0;
  require(EVP_EncryptFinal_ex(context.get(), sealed.data() + length, &finalLength) == 1);
  require(static_cast<std::size_t>(length + finalLength) == plaintext.size());
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), sealed.data() + plaintext.size()) == 1);
  return sealed;
}

Result<Bytes> Box::open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kTagSize) return fail(std::string(kAuthenticationFailed));
  const auto ciphertext = sealed.first(sealed.size() - kTagSize);
  const auto tag = sealed.last(kTagSize);
  const CipherContext context = gcmContext(false, key_, nonce);
  Bytes plaintext(ciphertext.size());
  int length = 0;
  if (!ciphertext.empty())
    require(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1);
  // OpenSSL only reads the expected tag, despite the non-const parameter.
  require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                              const_cast<std::uint8_t*>(tag.data())) == 1);
  int finalLength = 0;
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &finalLength) != 1) {
    // The decrypted bytes of a forged or damaged message are wiped, not just dropped.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return fail(std::string(kAuthenticationFailed));
  }
  return plaintext;
}

Box box(std::span<const std::uint8_t> key, std::string_view label) { return Box(derive(key, label)); }

}  // namespace orvalis
