#pragma once
// Data protection on Windows: the data-protection service (DPAPI) of the
// signed-in user, through CryptProtectData and CryptUnprotectData of
// crypt32.dll with CRYPTPROTECT_UI_FORBIDDEN alone, so that a blob is bound
// to the current user and no prompt is ever shown. The blob is the service's
// own, with nothing of ours around it.
#include "store/data_protection.h"

namespace orvalis::platform {

class Dpapi final : public DataProtection {
 public:
  Result<SecretBytes> protect(std::span<const std::uint8_t> plaintext) const override;
  // Fails with the system's text for a blob of another user or a damaged one.
  Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const override;
};

}  // namespace orvalis::platform
