#include "link/frame_assembler.h"

namespace orvalis {

Result<std::optional<Bytes>> FrameAssembler::add(std::span<const std::uint8_t> message) {
  if (message.size() < 2 || message.size() > kChunkSize + 1) return fail("invalid chunk");
  const auto tag = message[0];
  if (tag != kTagChunk && tag != kTagLastChunk) return fail("invalid chunk");
  auto payload = message.subspan(1);
  if (pending_.size() + payload.size() > kMaxFrame) {
    pending_.clear();
    return fail("invalid chunk");
  }
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  if (tag == kTagChunk) return std::optional<Bytes>{};
  Bytes frame;
  frame.swap(pending_);
  return std::optional<Bytes>{std::move(frame)};
}

}  // namespace orvalis
