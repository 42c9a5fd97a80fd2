#include "store/data_protection.h"

namespace orvalis {

Result<SecretBytes> crypt(const DataProtection& protection, std::span<const std::uint8_t> data, bool protect) {
  if (data.empty()) return fail(kEmptyRecord);
  return protect ? protection.protect(data) : protection.unprotect(data);
}

}  // namespace orvalis
