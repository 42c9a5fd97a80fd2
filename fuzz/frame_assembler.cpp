// The viewer's frame assembler against a simple model of it.
//
// Input: a list of messages, each given by four bytes: its first byte (the
// tag), two bytes for the length of the rest (see lengthOf), and the byte that
// fills it; the last byte of each message is its number, so that order shows.
//
// Property: the assembler agrees with the model on every message: a message
// is a chunk when its tag is 1 or 2 and it carries 1 to 14,336 bytes; a chunk
// that would take the frame past 2 MiB is refused and drops the frame so far;
// any other message is refused and changes nothing; a tag-2 chunk returns the
// chunks since the last frame ended, joined in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.h"
#include "link/frame_assembler.h"

namespace {

using namespace orvalis;

// Most messages are short; some are a whole chunk, give or take a byte, so
// that frames reach their bound in a few hundred steps; some have any length
// up to 12,287 bytes, which lets a frame end exactly at its bound.
std::size_t lengthOf(std::uint8_t kind, std::uint8_t value) {
  if (kind >= 0xF0) return kChunkSize + 1 - value % 4;
  if (kind >= 0xC0) return static_cast<std::size_t>(kind - 0xC0) << 8 | value;
  return value % 64;
}

// The frame so far, kept whole; its storage is reused from input to input.
struct Model {
  Bytes frame;
  bool inFrame = false;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Model model;
  static Bytes message(kChunkSize + 2);
  model.frame.clear();
  model.inFrame = false;
  FrameAssembler assembler;
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    const std::uint8_t tag = data[at] % 4;  // the two chunk tags, an event, and one unknown
    const std::size_t length = lengthOf(data[at + 1], data[at + 2]);
    const std::span<std::uint8_t> sent(message.data(), length + 1);
    sent[0] = tag;
    std::fill(sent.begin() + 1, sent.end(), data[at + 3]);
    if (length > 0) sent.back() = static_cast<std::uint8_t>(at / 4);

    const auto result = assembler.add(sent);
    const bool chunk = (tag == kTagChunk || tag == kTagLastChunk) && length >= 1 && length <= kChunkSize;
    if (!chunk) {
      FUZZ_CHECK(!result.has_value() && result.error().text == "invalid chunk");
    } else if (model.frame.size() + length > kMaxFrame) {
      FUZZ_CHECK(!result.has_value() && result.error().text == "invalid chunk");
      model.frame.clear();
      model.inFrame = false;
    } else {
      FUZZ_CHECK(result.has_value());
      model.frame.insert(model.frame.end(), sent.begin() + 1, sent.end());
      model.inFrame = true;
      if (tag == kTagLastChunk) {
        FUZZ_CHECK(result->has_value() && **result == model.frame);
        model.frame.clear();
        model.inFrame = false;
      } else {
        FUZZ_CHECK(!result->has_value());
      }
    }
    FUZZ_CHECK(assembler.inFrame() == model.inFrame);
  }
  return 0;
}
