#include "link/frame_assembler.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvalis {
namespace {

Bytes chunk(std::uint8_t tag, std::size_t size, std::uint8_t fill = 9) {
  Bytes message(size + 1, fill);
  message[0] = tag;
  return message;
}

struct Case {
  const char* name;
  // Test names show the case, not its bytes (which hold addresses).
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  std::vector<Bytes> messages;
  std::size_t frameSize;  // 0: the last message is refused
};

class FrameAssemblerCases : public ::testing::TestWithParam<Case> {};

TEST_P(FrameAssemblerCases, RebuildsOrRefuses) {
  FrameAssembler assembler;
  const auto& messages = GetParam().messages;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    auto added = assembler.add(messages[i]);
    ASSERT_TRUE(added.has_value());
    EXPECT_FALSE(added->has_value());
    EXPECT_TRUE(assembler.inFrame());
  }
  auto last = assembler.add(messages.back());
  if (GetParam().frameSize == 0) {
    ASSERT_FALSE(last.has_value());
    EXPECT_EQ(last.error().text, "invalid chunk");
    return;
  }
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->size(), GetParam().frameSize);
  EXPECT_FALSE(assembler.inFrame());
}

std::vector<Bytes> maximumFrame(std::size_t extra) {
  std::vector<Bytes> messages(146, chunk(kTagChunk, kChunkSize));
  messages.push_back(chunk(kTagLastChunk, 4'096 + extra));
  return messages;
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, FrameAssemblerCases,
    ::testing::Values(Case{"OneByteFrame", {chunk(kTagLastChunk, 1)}, 1},
                      Case{"FullLastChunk", {chunk(kTagLastChunk, kChunkSize)}, kChunkSize},
                      Case{"TwoChunks", {chunk(kTagChunk, kChunkSize), chunk(kTagLastChunk, 1)}, kChunkSize + 1},
                      Case{"LargestFrame", maximumFrame(0), kMaxFrame},
                      Case{"FrameOverTwoMebibytes", maximumFrame(1), 0},
                      Case{"EventTag", {Bytes{kTagEvent, '{', '}'}}, 0},
                      Case{"UnknownTag", {chunk(3, 10)}, 0},
                      Case{"TagAlone", {Bytes{kTagLastChunk}}, 0},
                      Case{"ChunkTooLong", {chunk(kTagChunk, 1), chunk(kTagLastChunk, kChunkSize + 1)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameAssembler, KeepsConsecutiveFramesApart) {
  FrameAssembler assembler;
  ASSERT_TRUE(assembler.add(chunk(kTagChunk, 2, 1)).has_value());
  auto first = assembler.add(chunk(kTagLastChunk, 1, 2));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(**first, (Bytes{1, 1, 2}));
  auto second = assembler.add(chunk(kTagLastChunk, 1, 3));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, (Bytes{3}));
}

}  // namespace
}  // namespace orvalis
