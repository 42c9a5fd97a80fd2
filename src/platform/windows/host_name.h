#pragma once
#include <string>

namespace orvalis::platform {

// The computer's physical DNS host name as Windows reports it
// (GetComputerNameExW), or "" when it cannot be read.
std::string hostName();

}  // namespace orvalis::platform
