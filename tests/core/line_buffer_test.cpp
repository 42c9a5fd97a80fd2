#include "core/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalis {
namespace {

using Lines = std::vector<std::string>;

// Every line of `input` fed in pieces of `piece` bytes, then the end of input.
Lines split(const std::string& input, std::size_t piece) {
  LineBuffer buffer;
  Lines lines;
  std::string line;
  for (std::size_t at = 0;; at += piece) {
    for (;;) {
      const auto state = buffer.take(line);
      if (state == LineBuffer::State::overLong) return lines;
      if (state == LineBuffer::State::more) break;
      lines.push_back(line);
    }
    if (at >= input.size()) break;
    buffer.add(std::string_view(input).substr(at, piece));
  }
  if (auto last = buffer.rest()) lines.push_back(*last);
  return lines;
}

TEST(LineBuffer, TheSameLinesWhateverPiecesTheBytesComeIn) {
  constexpr std::size_t kMax = LineBuffer::kMaxLine;
  const std::string fits(kMax - 1, 'x');
  const std::string fitsBeforeCrLf(kMax - 2, 'y');
  struct Case {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\r\r\n", {"a\rb\r"}},
      {"pair \xC3\xA9\xF0\x9F\x98\x80\r\nquit\r\n", {"pair \xC3\xA9\xF0\x9F\x98\x80", "quit"}},
      {fits + "\nnext\n", {fits, "next"}},
      {fitsBeforeCrLf + "\r\nnext\n", {fitsBeforeCrLf, "next"}},
      // One byte too many ends everything, lines after it included.
      {"first\n" + fits + "x\nnext\n", {"first"}},
      {fitsBeforeCrLf + "y\r\nnext\n", {}},
      {fits, {fits}},
      {fits + "x", {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, c.input.size() + 1}) {
      EXPECT_EQ(split(c.input, piece), c.lines) << c.input.substr(0, 40) << " in pieces of " << piece;
    }
  }
}

TEST(LineBuffer, RoomStopsAReaderAtOneFullLine) {
  LineBuffer buffer;
  EXPECT_EQ(buffer.room(), LineBuffer::kMaxLine);
  buffer.add(std::string(LineBuffer::kMaxLine - 10, 'x'));
  EXPECT_EQ(buffer.room(), 10u);
  buffer.add(std::string(20, 'x'));
  EXPECT_EQ(buffer.room(), 0u);
}

}  // namespace
}  // namespace orvalis
