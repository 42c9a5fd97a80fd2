#pragma once
// An X client that reads typed keys the way applications do: a small window
// that holds the keyboard focus, refreshes its keyboard map on every
// MappingNotify and turns each key press into text through an input context
// (Xutf8LookupString). It reads on a thread of its own, so it may lag behind
// the keys as a real client does.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XIM* XIM;
typedef struct _XIC* XIC;

namespace orvalis::test {

class TypingWindow {
 public:
  struct Press {
    unsigned keycode = 0;
    unsigned state = 0;  // modifier and group bits of the event
    std::string text;
  };

  TypingWindow();
  ~TypingWindow();
  TypingWindow(const TypingWindow&) = delete;
  TypingWindow& operator=(const TypingWindow&) = delete;

  // Whether the window is up and holds the focus; the reasons otherwise.
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The text read so far, once it is at least `bytes` long or `within` has
  // passed, whichever comes first.
  std::string textOf(std::size_t bytes, std::chrono::milliseconds within = std::chrono::seconds(30));
  // Every key press read so far, in order.
  std::vector<Press> presses();
  // How many MappingNotify events arrived.
  std::size_t mappingNotifies();
  // Forgets what was read.
  void clear();

 private:
  void run();

  Display* display_ = nullptr;
  unsigned long window_ = 0;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  int stopPipe_[2] = {-1, -1};
  std::string error_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  std::vector<Press> presses_;
  std::size_t mappingNotifies_ = 0;
  std::thread reader_;
};

}  // namespace orvalis::test
