#pragma once
#include <filesystem>

namespace orvalis::platform {

// The per-user configuration directory: the user's roaming application-data
// folder, as the environment variable AppData names it; empty when it is unset
// or not an absolute path.
std::filesystem::path configRoot();

}  // namespace orvalis::platform
