#include "platform/linux/user_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "core/guard.h"
#include "core/random.h"
#include "store/files.h"

namespace orvalis::platform {
namespace {

constexpr std::string_view kFormat = "OVS1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using SealKey = SecretBytes;

const Error kDamaged{"message authentication failed"};

// Group and other may not write the folder, nor touch the key file at all. A
// folder they may only read or pass through (0755, as mkdir makes it, or as a
// restore from a backup leaves it) gives nothing away, the device file being
// sealed and the key file 0600: it is tightened to 0700 and the run goes on.
// One they may only pass through (0711) is left as it is.
constexpr mode_t kFolderForbidden = S_IWGRP | S_IWOTH;
constexpr mode_t kFolderTightened = S_IRGRP | S_IROTH;
constexpr mode_t kKeyForbidden = S_IRWXG | S_IRWXO;

// Refuses a key that someone else could read or replace, the way ssh treats
// private keys; such rights are reported, never changed. Only once nothing is
// refused is a folder that others may read made private, through the folder
// that was checked (its descriptor), not its name again.
Status checkKeyPlace(const std::filesystem::path& keyFile) {
  const auto folder = keyFile.parent_path();
  files::Fd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() < 0) return fail(files::systemError("open", folder, errno));
  struct stat info{};
  if (::fstat(folderFd.get(), &info) != 0) return fail(files::systemError("stat", folder, errno));
  if (info.st_uid != ::geteuid()) return fail(kSealKeyNotOwned);
  if ((info.st_mode & kFolderForbidden) != 0) return fail(kSealFolderOpenToOthers);
  const mode_t folderMode = info.st_mode;

  if (::stat(keyFile.c_str(), &info) != 0) {
    if (errno != ENOENT) return fail(files::systemError("stat", keyFile, errno));
  } else {
    if (!S_ISREG(info.st_mode)) return fail("invalid sealing key " + keyFile.string());
    if (info.st_uid != ::geteuid()) return fail(kSealKeyNotOwned);
    if ((info.st_mode & kKeyForbidden) != 0) return fail(kSealKeyOpenToOthers);
  }
  if ((folderMode & kFolderTightened) != 0 && ::fchmod(folderFd.get(), folderMode & S_IRWXU) != 0) {
    return fail(files::systemError("chmod", folder, errno));
  }
  return {};
}

Result<SealKey> parseKey(SecretBytes data, const std::filesystem::path& path) {
  if (data.size() != kKeySize) return fail("invalid sealing key " + path.string());
  return data;
}

// The key that opens existing blobs. A missing key is never replaced here: a
// fresh one could not open them.
Result<SealKey> loadKey(const std::filesystem::path& path) {
  if (auto checked = checkKeyPlace(path); !checked) return fail(checked.error());
  auto existing = files::readSecretIfExists(path);
  if (!existing) return fail(existing.error());
  if (!*existing) return fail(kSealKeyMissing);
  return parseKey(std::move(**existing), path);
}

// Reads the key, or makes it when there is none. Two first runs at once must
// end with the same key: the new key is written to a temporary file and linked
// into place, which fails if another run got there first; then the file that
// won is read.
Result<SealKey> loadOrCreateKey(const std::filesystem::path& path) {
  if (auto checked = checkKeyPlace(path); !checked) return fail(checked.error());
  auto existing = files::readSecretIfExists(path);
  if (!existing) return fail(existing.error());
  if (*existing) return parseKey(std::move(**existing), path);

  SealKey fresh(kKeySize);
  if (auto ok = randomBytes(fresh); !ok) return fail(ok.error());
  auto temp = files::createTemp(path.parent_path(), ".seal-key-", 0600);
  if (!temp) return fail(temp.error());
  ScopeExit removeTemp([&] { ::unlink(temp->path.c_str()); });
  int error = files::writeAll(temp->fd.get(), fresh);
  if (error == 0 && ::fsync(temp->fd.get()) != 0) error = errno;
  if (const int closeError = temp->fd.close(); error == 0) error = closeError;
  if (error != 0) return fail(files::systemError("write", temp->path, error));
  if (::link(temp->path.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    return fail(files::systemError("link", path, errno));
  }
  (void)files::syncDirectory(path.parent_path());
  return loadKey(path);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext newContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const Error kCipherFailed{"cipher failure"};

}  // namespace

std::filesystem::path sealKeyFile(const std::filesystem::path& storeDir) { return storeDir / ".seal-key"; }

Status UserSeal::checkPrivate() const { return checkKeyPlace(keyFile_); }

Result<SecretBytes> UserSeal::protect(std::span<const std::uint8_t> plaintext) const {
  auto key = loadOrCreateKey(keyFile_);
  if (!key) return fail(key.error());
  SecretBytes blob(kFormat.size() + kNonceSize + plaintext.size() + kTagSize);
  std::copy(kFormat.begin(), kFormat.end(), blob.begin());
  std::uint8_t* nonce = blob.data() + kFormat.size();
  if (auto ok = randomBytes({nonce, kNonceSize}); !ok) return fail(ok.error());
  std::uint8_t* out = nonce + kNonceSize;

  auto ctx = newContext();
  int length = 0, finalLength = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + length, &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return fail(kCipherFailed);
  }
  return blob;
}

Result<SecretBytes> UserSeal::unprotect(std::span<const std::uint8_t> blob) const {
  const std::size_t overhead = kFormat.size() + kNonceSize + kTagSize;
  if (blob.size() < overhead || asText(blob.first(kFormat.size())) != kFormat) return fail(kDamaged);
  auto key = loadKey(keyFile_);
  if (!key) return fail(key.error());
  const std::uint8_t* nonce = blob.data() + kFormat.size();
  const auto sealed = blob.subspan(kFormat.size() + kNonceSize, blob.size() - overhead);
  Bytes tag(blob.end() - kTagSize, blob.end());

  SecretBytes plaintext(sealed.size());
  auto ctx = newContext();
  int length = 0, finalLength = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, sealed.data(), static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return fail(kCipherFailed);
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + length, &finalLength) != 1) return fail(kDamaged);
  return plaintext;
}

}  // namespace orvalis::platform
