#pragma once
// Memory for key material: buffers whose bytes are wiped before the memory goes
// back to the heap, so that a freed key cannot turn up later in another
// allocation, a swap page or a core file. The wipe runs on every release,
// including the old buffer when a container grows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvalis {

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot
// drop as a dead store (OPENSSL_cleanse).
void wipeMemory(void* data, std::size_t size);

// Hands memory out and back through Base, wiping it first on the way back.
template <class T, template <class> class Base = std::allocator>
struct BasicWipingAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BasicWipingAllocator<U, Base>;
  };

  BasicWipingAllocator() = default;
  template <class U>
  BasicWipingAllocator(const BasicWipingAllocator<U, Base>&) noexcept {}

  T* allocate(std::size_t n) { return Base<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipeMemory(p, n * sizeof(T));
    Base<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BasicWipingAllocator<U, Base>&) const noexcept {
    return true;
  }
};

template <class T>
using WipingAllocator = BasicWipingAllocator<T>;

// Keys and other secret bytes.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Texts that hold a key, such as the JSON of the device list. A text short
// enough for the string's inline buffer never reaches the allocator, so this
// suits texts longer than that (a key in base64 is 44 characters).
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace orvalis
