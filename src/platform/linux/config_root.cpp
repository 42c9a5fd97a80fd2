#include "platform/linux/config_root.h"

#include <cstdlib>

namespace orvalis::platform {

std::filesystem::path configRoot() {
  // Relative values are ignored, as the XDG base directory rules ask.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return {};
}

}  // namespace orvalis::platform
