#pragma once
// Sealing of the device file for the signed-in user. Each operating system
// provides its own backend (a per-user key file on Linux, DPAPI on Windows).
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/secret.h"

namespace orvalis {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Fails when what the backend keeps for the user (a key file and its folder)
  // could be read or replaced by someone else. Checked before any use.
  virtual Status checkPrivate() const { return {}; }
  // An opaque blob that only the same user can turn back into `plaintext`.
  virtual Result<SecretBytes> protect(std::span<const std::uint8_t> plaintext) const = 0;
  // The plaintext of a blob from `protect`; fails for any other or altered blob.
  virtual Result<SecretBytes> unprotect(std::span<const std::uint8_t> blob) const = 0;
};

inline const Error kEmptyRecord{"empty record"};

// Why a backend refuses its key; the console explains each to the operator.
inline const Error kSealKeyOpenToOthers{"sealing key open to others"};
inline const Error kSealFolderOpenToOthers{"sealing key folder open to others"};
inline const Error kSealKeyNotOwned{"sealing key owned by another user"};
inline const Error kSealKeyMissing{"sealing key missing"};

// Protects (protect true) or unprotects `data`; empty input fails with
// kEmptyRecord in both directions, whatever the backend. Both results are
// wiped when freed: one of them is the plaintext.
Result<SecretBytes> crypt(const DataProtection& protection, std::span<const std::uint8_t> data, bool protect);

}  // namespace orvalis
