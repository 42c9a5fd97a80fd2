#pragma once
#include <string>

namespace pc::platform {

// The computer's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace pc::platform
