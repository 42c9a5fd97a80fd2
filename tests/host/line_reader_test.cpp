#include "host/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <latch>
#include <thread>
#include <utility>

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

// A terminal that another program left non-blocking: reads find nothing yet
// (EAGAIN) while the operator has not typed, which is no end of input.
TEST(LineReader, WaitsOnANonBlockingInputForASlowWriter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const Lines typed{"pair", "devices", "", "quit"};
  std::latch firstLineRead(1);
  std::thread writer([&] {
    for (std::size_t i = 0; i < typed.size(); ++i) {
      // The reader has emptied the pipe and waits for more when the next line
      // comes; the pause only makes that wait likely, it is not what is tested.
      if (i == 1) firstLineRead.wait();
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      const std::string line = typed[i] + "\n";
      (void)files::writeAll(fds[1], asBytes(line));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  Lines lines;
  while (auto line = reader.next()) {
    lines.push_back(*line);
    if (lines.size() == 1) firstLineRead.count_down();
  }
  if (lines.empty()) firstLineRead.count_down();
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(lines, typed);
}

TEST(LineReader, AStopRequestEndsReadingAtOnce) {
  int input[2], stop[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(stop), 0);
  LineReader reader(input[0], stop[0]);
  ASSERT_EQ(files::writeAll(input[1], asBytes(std::string_view("devices\nhalf a li"))), 0);
  EXPECT_EQ(reader.next(), "devices");
  // The input stays open with half a line: only the stop can end the wait.
  auto next = std::async(std::launch::async, [&] { return reader.next(); });
  ASSERT_EQ(files::writeAll(stop[1], asBytes(std::string_view("x"))), 0);
  const bool ended = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Lets a reader that missed the stop end, so that the test fails rather than hangs.
  if (!ended) ::close(std::exchange(input[1], -1));
  EXPECT_TRUE(ended);
  EXPECT_EQ(next.get(), std::nullopt);
  if (ended) {
    ASSERT_EQ(files::writeAll(input[1], asBytes(std::string_view("ne\nquit\n"))), 0);
    EXPECT_EQ(reader.next(), std::nullopt);
  }
  for (int fd : {input[0], input[1], stop[0], stop[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace orvalis
