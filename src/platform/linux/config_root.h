#pragma once
#include <filesystem>

namespace orvalis::platform {

// The per-user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config;
// empty when neither gives an absolute path.
std::filesystem::path configRoot();

}  // namespace orvalis::platform
