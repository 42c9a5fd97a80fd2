#pragma once
// The console's input on Windows: whether standard input is a console, and
// its lines. A console gives UTF-16 (ReadConsoleW), turned into UTF-8 here; a
// pipe or a file gives bytes, taken as they are. Either way the lines are the
// same as from a terminal elsewhere (core/line_buffer.h).
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/line_buffer.h"

namespace orvalis::platform {

// Whether `input` (a HANDLE) is a character device: a console, as opposed to
// a pipe or a redirected file. False when its kind cannot be read.
bool isCharacterDevice(void* input);

class ConsoleReader {
 public:
  // Reads `input` (a HANDLE, which stays the caller's) on a thread of its own,
  // started by the first next(), at most one piece ahead of the lines asked
  // for: until then nothing is read, so a run that ends before its command
  // loop leaves the input alone.
  explicit ConsoleReader(void* input) : input_(input) {}
  // Cancels a read under way and waits for the thread.
  ~ConsoleReader();

  // The next line without its line end; nullopt once reading has ended: end
  // of input, a read error, a line too long to hold, or stop().
  std::optional<std::string> next();
  // Ends reading as at the end of input, even mid-line, and ends a next() that
  // waits. Safe from any thread (the console control handler's).
  void stop();

  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

 private:
  void readLoop();

  void* input_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // What the thread has read and next() not yet taken.
  std::optional<std::string> piece_;
  bool inputEnded_ = false;
  bool stopped_ = false;
  // The reading thread's own handle, for cancelling its read, and whether it has returned.
  void* readerThread_ = nullptr;
  bool readerDone_ = false;
  // Only next() (and the destructor) touch these.
  LineBuffer lines_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace orvalis::platform
