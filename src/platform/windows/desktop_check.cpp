#include "platform/windows/desktop_check.h"

#include "platform/windows/system_library.h"

namespace orvalis::platform {

bool desktopAvailable() {
  return user32().procedure<decltype(::GetDC)>("GetDC") != nullptr &&
         user32().procedure<decltype(::SendInput)>("SendInput") != nullptr;
}

}  // namespace orvalis::platform
