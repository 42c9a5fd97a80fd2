#include "platform/windows/host_name.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide_text.h"

namespace orvalis::platform {

std::string hostName() {
  // The first call gives the size, its terminating null included.
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return {};
  name.resize(size);  // now the length without the null
  return utf8(name);
}

}  // namespace orvalis::platform
