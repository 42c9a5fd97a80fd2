#pragma once
// Rebuilds frames on the viewer's side: the payloads of the tag-1 chunks and
// of the tag-2 chunk that ends them, joined in order.
#include <cstdint>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "link/framing.h"

namespace orvalis {

class FrameAssembler {
 public:
  // Takes one chunk message. Returns the whole frame when the message ends
  // one, nothing while more chunks are due, or "invalid chunk" for a message
  // that is not a chunk of 1 to 14,336 bytes or would grow the frame past 2 MiB.
  Result<std::optional<Bytes>> add(std::span<const std::uint8_t> message);
  // True between the first chunk of a frame and its last.
  bool inFrame() const { return !pending_.empty(); }

 private:
  Bytes pending_;
};

}  // namespace orvalis
