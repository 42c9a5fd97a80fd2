#pragma once
// Sealing of the device file for the signed-in user. Each operating system
// provides its own backend (a per-user key file on Linux, DPAPI on Windows).
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"

namespace orvalis {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // An opaque blob that only the same user can turn back into `plaintext`.
  virtual Result<Bytes> protect(std::span<const std::uint8_t> plaintext) const = 0;
  // The plaintext of a blob from `protect`; fails for any other or altered blob.
  virtual Result<Bytes> unprotect(std::span<const std::uint8_t> blob) const = 0;
};

inline const Error kEmptyRecord{"empty record"};

// Protects (protect true) or unprotects `data`; empty input fails with
// kEmptyRecord in both directions, whatever the backend.
Result<Bytes> crypt(const DataProtection& protection, std::span<const std::uint8_t> data, bool protect);

}  // namespace orvalis
