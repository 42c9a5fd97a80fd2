#pragma once
// The data channel's message framing: the first byte of every message is its
// tag; frames travel as chunks of at most 14,336 bytes.
#include <cstddef>
#include <cstdint>

namespace orvalis {

inline constexpr std::uint8_t kTagEvent = 0;
inline constexpr std::uint8_t kTagChunk = 1;      // more chunks of the frame follow
inline constexpr std::uint8_t kTagLastChunk = 2;  // the chunk that ends the frame
inline constexpr std::size_t kChunkSize = 14'336;
inline constexpr std::size_t kMaxFrame = 2'097'152;

}  // namespace orvalis
