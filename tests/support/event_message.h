#pragma once
// A received data-channel message built by hand: tag 0 and the given JSON,
// which may be malformed on purpose.
#include <algorithm>
#include <string_view>

#include "core/bytes.h"

namespace orvalis::testing {

inline Bytes eventMessage(std::string_view json) {
  Bytes bytes(json.size() + 1, 0);
  std::copy(json.begin(), json.end(), bytes.begin() + 1);
  return bytes;
}

}  // namespace orvalis::testing
