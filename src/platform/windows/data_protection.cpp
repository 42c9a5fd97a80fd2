#include "platform/windows/data_protection.h"

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <limits>

#include "core/guard.h"
#include "platform/windows/system_library.h"
#include "platform/windows/wide_text.h"

namespace orvalis::platform {
namespace {

const Error kMissingService{"data protection unavailable"};
const Error kTooLarge{"record too large"};

Result<SecretBytes> crypt(std::span<const std::uint8_t> data, bool protect) {
  // Looked up once, on first use.
  static auto* const protectData = crypt32().procedure<decltype(::CryptProtectData)>("CryptProtectData");
  static auto* const unprotectData = crypt32().procedure<decltype(::CryptUnprotectData)>("CryptUnprotectData");
  static auto* const localFree = kernel32().procedure<decltype(::LocalFree)>("LocalFree");
  if (protectData == nullptr || unprotectData == nullptr || localFree == nullptr) return fail(kMissingService);
  if (data.size() > std::numeric_limits<DWORD>::max()) return fail(kTooLarge);

  DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
  DATA_BLOB out{};
  const BOOL done = protect ? protectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : unprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!done) return fail(systemErrorText(GetLastError()));

  ScopeExit freeOut([&] {
    // The service's copy of a plaintext is wiped before it goes back.
    if (!protect) wipeMemory(out.pbData, out.cbData);
    localFree(out.pbData);
  });
  return SecretBytes(out.pbData, out.pbData + out.cbData);
}

}  // namespace

Result<SecretBytes> Dpapi::protect(std::span<const std::uint8_t> plaintext) const { return crypt(plaintext, true); }

Result<SecretBytes> Dpapi::unprotect(std::span<const std::uint8_t> blob) const { return crypt(blob, false); }

}  // namespace orvalis::platform
