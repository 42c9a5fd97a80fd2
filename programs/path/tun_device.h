#pragma once
// A TUN device of this process: IP packets the system routes to it are read
// from the descriptor, and packets written to the descriptor arrive on it as
// if received. The device may be moved into another network namespace
// (`ip link set NAME netns ...`) and keeps working through the descriptor.
#include <string>

#include "core/error.h"
#include "store/files.h"

namespace orvalis::path {

// Creates the device `name` (no packet information header, non-blocking).
Result<files::Fd> open_tun(const std::string& name);

}  // namespace orvalis::path
