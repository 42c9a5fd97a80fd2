#pragma once
// The one control record of the data channel and its exact JSON wire form.
#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace orvalis {

// Every member has an initializer so that designated initializers may name
// only the fields they set without -Wmissing-field-initializers.
struct Event {
  std::string Kind{};
  std::string Name{};
  SecretBytes Key{};
  double X = 0;
  double Y = 0;
  std::int64_t Code = 0;
  std::int64_t Flags = 0;
  std::string Text{};
  // In a hello: the video codec the viewer would take on a media track of its
  // offer instead of JPEG frames ("vp8"); empty for viewers that want frames.
  std::string Video{};
  bool operator==(const Event&) const = default;
};

inline constexpr std::size_t kMaxEventJson = 4096;

// The compact JSON of an event; "invalid event" for a non-finite X or Y or a
// text longer than 4096 bytes.
Result<std::string> encodeEvent(const Event& event);

// The data-channel message of an event: tag 0 followed by its JSON.
Result<SecretBytes> encodeMessage(const Event& event);

// Reads one received message: tag 0 followed by the JSON of one event.
Result<Event> decode(std::span<const std::uint8_t> message);

}  // namespace orvalis
