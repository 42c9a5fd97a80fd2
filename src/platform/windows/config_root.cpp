#include "platform/windows/config_root.h"

#include <windows.h>

#include <string>

namespace orvalis::platform {

std::filesystem::path configRoot() {
  // Read as UTF-16, so that a user name outside the ANSI code page survives.
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(L"AppData", value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return {};
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);
  }
  // A relative value would put the devices wherever the program was started.
  std::filesystem::path root(value);
  return root.is_absolute() ? root : std::filesystem::path();
}

}  // namespace orvalis::platform
