#pragma once
// Data protection on Linux: AES-256-GCM under a 32-byte sealing key of the
// user, kept in a file of mode 0600 that only the user can read. The key is
// drawn from the secure random source on the first protect; unprotect never
// makes one. A key file or folder that is not the user's alone is refused.
//
// Blob: "OVS1", the 12-byte nonce, the ciphertext, the 16-byte tag.
#include <filesystem>

#include "store/data_protection.h"

namespace orvalis::platform {

class UserSeal : public DataProtection {
 public:
  explicit UserSeal(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

  Status checkPrivate() const override;
  Result<SecretBytes> protect(std::span<const std::uint8_t> plaintext) const override;
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const override;

 private:
  std::filesystem::path keyFile_;
};

// Where the sealing key of the device store lives: beside the device file.
std::filesystem::path sealKeyFile(const std::filesystem::path& storeDir);

}  // namespace orvalis::platform
