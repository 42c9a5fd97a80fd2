#include "platform/windows/console_input.h"

#include <windows.h>

#include <chrono>

#include "core/utf8.h"

namespace orvalis::platform {
namespace {

// A read of the console that the C runtime and cmd take for the end of input:
// Ctrl+Z typed at the start of a line.
constexpr char16_t kEndOfInput = 0x1A;

}  // namespace

bool isCharacterDevice(void* input) {
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  const DWORD kind = ::GetFileType(input);
  return kind == FILE_TYPE_CHAR && ::GetLastError() == NO_ERROR;
}

ConsoleReader::~ConsoleReader() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
  // A cancel that comes just before the thread enters its read finds nothing
  // to cancel, so it is repeated until the thread is out.
  while (!readerDone_) {
    if (readerThread_ != nullptr) ::CancelSynchronousIo(readerThread_);
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  thread_.join();
  if (readerThread_ != nullptr) ::CloseHandle(readerThread_);
}

void ConsoleReader::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::optional<std::string> ConsoleReader::next() {
  if (!thread_.joinable() && !finished_) {
    std::lock_guard lock(mutex_);
    if (!stopped_) thread_ = std::thread([this] { readLoop(); });
  }
  for (;;) {
    if (finished_) return std::nullopt;
    if (auto answer = lines_.next()) {
      finished_ = !answer->has_value();
      return *answer;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || piece_ || inputEnded_; });
    // A stop goes first, even with input waiting.
    if (stopped_) {
      finished_ = true;
      return std::nullopt;
    }
    if (piece_) {
      lines_.add(*piece_);
      piece_.reset();
      changed_.notify_all();
      continue;
    }
    finished_ = true;
    return lines_.rest();
  }
}

void ConsoleReader::readLoop() {
  {
    std::lock_guard lock(mutex_);
    // A handle of this thread that the destructor can cancel a read on.
    readerThread_ = ::OpenThread(THREAD_TERMINATE, FALSE, ::GetCurrentThreadId());
  }
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(input_, &mode) != 0;
  Utf16Decoder decoder;
  bool ended = false;
  while (!ended) {
    std::string piece;
    if (console) {
      wchar_t units[1024];
      DWORD got = 0;
      const BOOL ok = ::ReadConsoleW(input_, units, static_cast<DWORD>(std::size(units)), &got, nullptr);
      if (got == 0 && ::GetLastError() == ERROR_OPERATION_ABORTED) {
        // Ctrl+C cuts the read short; the control handler decides what it means.
        std::lock_guard lock(mutex_);
        if (stopped_) break;
        continue;
      }
      if (!ok || got == 0 || units[0] == kEndOfInput) {
        piece = decoder.finish();
        ended = true;
      } else {
        piece = decoder.decode({reinterpret_cast<const char16_t*>(units), got});
      }
    } else {
      char bytes[4096];
      DWORD got = 0;
      // A closed pipe is its end of input; so is every other failure.
      if (!::ReadFile(input_, bytes, sizeof bytes, &got, nullptr) || got == 0) {
        ended = true;
      } else {
        piece.assign(bytes, got);
      }
    }
    std::unique_lock lock(mutex_);
    // One piece ahead at most: the next waits until this one is taken.
    changed_.wait(lock, [&] { return stopped_ || !piece_; });
    if (stopped_) break;
    if (!piece.empty()) piece_ = std::move(piece);
    if (ended) inputEnded_ = true;
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  readerDone_ = true;
  changed_.notify_all();
}

}  // namespace orvalis::platform
