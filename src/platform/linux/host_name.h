#pragma once
#include <string>

namespace orvalis::platform {

// The computer's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace orvalis::platform
