#include "core/line_buffer.h"

#include <gtest/gtest.h>

#include <optional>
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

// The same through next(), as a line reader takes them: one answer at a time
// until the lines end or more bytes are needed.
Lines splitByAnswers(const std::string& input, std::size_t piece) {
  LineBuffer buffer;
  Lines lines;
  for (std::size_t at = 0;; at += piece) {
    while (auto answer = buffer.next()) {
      if (!*answer) return lines;
      lines.push_back(**answer);
    }
    if (at >= input.size()) break;
    buffer.add(std::string_view(input).substr(at, piece));
  }
  if (auto last = buffer.rest()) lines.push_back(*last);
  return lines;
}

// What next() tells a reader: a line, the end of the lines, or to read more.
TEST(LineBuffer, NextTellsALineTheEndOrMoreToRead) {
  using Answer = LineBuffer::Answer;
  const std::string overLong(LineBuffer::kMaxLine, 'x');
  struct Case {
    std::string held;
    std::optional<Answer> next;
  } cases[] = {
      {"a\r\nb", Answer("a")},
      {"partial", std::nullopt},
      {"", std::nullopt},
      {overLong, Answer()},
      {overLong + "\nnext\n", Answer()},
  };
  for (const auto& c : cases) {
    LineBuffer buffer;
    buffer.add(c.held);
    EXPECT_EQ(buffer.next(), c.next) << c.held.substr(0, 20);
  }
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
      EXPECT_EQ(splitByAnswers(c.input, piece), c.lines) << c.input.substr(0, 40) << " in pieces of " << piece;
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
