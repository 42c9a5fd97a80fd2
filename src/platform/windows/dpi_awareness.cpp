#include "platform/windows/dpi_awareness.h"

#include "platform/windows/system_library.h"

namespace orvalis::platform {

void makeDpiAware() {
  auto* const procedure = user32().procedure<decltype(::SetProcessDPIAware)>("SetProcessDPIAware");
  if (procedure != nullptr) procedure();
}

}  // namespace orvalis::platform
