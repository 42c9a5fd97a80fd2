#pragma once
// What the operator can do about a store that would not load.
#include <string_view>

#include "core/error.h"

namespace orvalis {

// The console line that names the cause and its fix, for the causes an
// operator can fix; empty for any other failure.
std::string_view loadFailureHint(const Error& error);

}  // namespace orvalis
