#pragma once
// The clock stamp of a JPEG frame (see clock_stamp.h), for the latency of the
// frames as the video mode measures it.
#include <cstdint>
#include <optional>
#include <span>

namespace orvalis::viewer {

std::optional<std::uint32_t> jpegStamp(std::span<const std::uint8_t> jpeg);

}  // namespace orvalis::viewer
