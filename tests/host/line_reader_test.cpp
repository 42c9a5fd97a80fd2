#include "host/line_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "store/files.h"

namespace orvalis {
namespace {

// Feeds `input` through a pipe and returns every line read until the end.
std::vector<std::string> readAll(const std::string& input) {
  // The reader stops early on an over-long line; the writer must then fail
  // with EPIPE rather than end the test program (the host ignores SIGPIPE too).
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    (void)files::writeAll(fds[1], asBytes(input));
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  EXPECT_FALSE(reader.next());
  // The writer may be stuck on input that is no longer read.
  ::close(fds[0]);
  writer.join();
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, LineEnds) {
  struct Case {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\rb\r\r\n", {"a\rb\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.input), c.lines) << c.input;
}

TEST(LineReader, HoldsAtMostOneFullLineWithItsEnd) {
  const std::string fits(LineReader::kMaxLine - 1, 'x');
  const std::string fitsBeforeCrLf(LineReader::kMaxLine - 2, 'y');
  EXPECT_EQ(readAll(fits + "\nnext\n"), (Lines{fits, "next"}));
  EXPECT_EQ(readAll(fitsBeforeCrLf + "\r\nnext\n"), (Lines{fitsBeforeCrLf, "next"}));
  EXPECT_EQ(readAll("first\n" + fits + "x\nnext\n"), (Lines{"first"}));
  EXPECT_EQ(readAll(fitsBeforeCrLf + "y\r\nnext\n"), Lines{});
  EXPECT_EQ(readAll(fits), (Lines{fits}));
}

}  // namespace
}  // namespace orvalis
