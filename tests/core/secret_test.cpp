#include "core/secret.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvalis {
namespace {

// Notes whether each block was all zeros when it came back.
std::vector<bool> returnedClean;

template <class T>
struct CheckingAllocator {
  using value_type = T;
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
    returnedClean.push_back(std::all_of(bytes, bytes + n * sizeof(T), [](std::uint8_t b) { return b == 0; }));
    std::allocator<T>().deallocate(p, n);
  }
};

TEST(WipingAllocator, EveryBlockIsZeroWhenItGoesBack) {
  returnedClean.clear();
  {
    std::vector<std::uint8_t, BasicWipingAllocator<std::uint8_t, CheckingAllocator>> key(32, 0xA5);
    // Growing moves the key to a new block and gives the old one back.
    for (int i = 0; i < 100; ++i) key.push_back(0x5A);
    key.shrink_to_fit();
  }
  {
    std::basic_string<char, std::char_traits<char>, BasicWipingAllocator<char, CheckingAllocator>> text(
        "a text longer than any inline buffer");
    text += text;
  }
  ASSERT_GE(returnedClean.size(), 4u);
  EXPECT_TRUE(std::all_of(returnedClean.begin(), returnedClean.end(), [](bool clean) { return clean; }));
}

}  // namespace
}  // namespace orvalis
