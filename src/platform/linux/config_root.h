#pragma once
#include <filesystem>

namespace pc::platform {

// The per-user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config;
// empty when neither gives an absolute path.
std::filesystem::path configRoot();

}  // namespace pc::platform
