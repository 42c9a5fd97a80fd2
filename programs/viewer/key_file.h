#pragma once
// The device key file: the 32 raw bytes of the key, mode 0600.
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace orvalis::viewer {

orvalis::Result<orvalis::Bytes> readKeyFile(const std::string& path);
// Written to a temporary file in the same folder and renamed over `path`.
orvalis::Status writeKeyFile(const std::string& path, std::span<const std::uint8_t> key);

}  // namespace orvalis::viewer
