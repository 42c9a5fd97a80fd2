#pragma once
// What a link needs of its data channel. The WebRTC backend implements it over
// the negotiated channel; tests implement it in memory.
#include <cstdint>
#include <span>

#include "core/error.h"

namespace orvalis {

class Channel {
 public:
  virtual ~Channel() = default;
  // Hands one binary message to the channel. Never blocks: on a closed or
  // closing channel it fails at once.
  virtual Status send(std::span<const std::uint8_t> message) = 0;
  // Closes the peer connection and with it the channel. Idempotent; never blocks
  // for long, whatever the state of the peer.
  virtual void close() = 0;
};

}  // namespace orvalis
