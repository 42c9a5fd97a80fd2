#include "pc/keys.h"

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace pc {
namespace {

constexpr std::string_view kLabelPrefix = "orvalis-pc-v1/";
static_assert(kLabelPrefix.size() == 14);

const Error kAuthenticationFailed{"cipher: message authentication failed"};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Subkey derive(std::span<const std::uint8_t> key, std::string_view label) {
  std::string message;
  message.reserve(kLabelPrefix.size() + label.size());
  message.append(kLabelPrefix).append(label);
  Subkey out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &length);
  return out;
}

Bytes Box::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> plaintext) const {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(plaintext.size() + kTagSize);
  int length = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data());
  EVP_EncryptUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &length);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size());
  return out;
}

Result<Bytes> Box::open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kTagSize) return fail(kAuthenticationFailed);
  const auto body = sealed.first(sealed.size() - kTagSize);
  Bytes tag(sealed.end() - kTagSize, sealed.end());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes out(body.size());
  int length = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data());
  EVP_DecryptUpdate(ctx.get(), out.data(), &length, body.data(), static_cast<int>(body.size()));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data());
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &length) != 1) return fail(kAuthenticationFailed);
  return out;
}

Box box(std::span<const std::uint8_t> key, std::string_view label) { return Box(derive(key, label)); }

}  // namespace pc
