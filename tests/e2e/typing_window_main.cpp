// orvalis-typing-window: an X client that holds the keyboard focus and reads
// typed keys as applications do, for tests written in other languages. It
// prints "ready" once it has the focus; then, for each line N on its input, it
// prints the text read so far, in hexadecimal, once it has N bytes or 30 s
// have passed.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/typing_window.h"

int main() {
  orvalis::test::TypingWindow window;
  if (!window.ready()) {
    std::fprintf(stderr, "orvalis-typing-window: %s\n", window.error().c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string text = window.textOf(std::stoul(line));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    std::cout << hex << std::endl;
  }
  return 0;
}
