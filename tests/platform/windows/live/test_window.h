#pragma once
// A top-most window over the whole primary screen, painted in four quadrants
// of known colours, that records the mouse and keyboard messages it receives.
// Windows (and Wine) paint and deliver input through the thread's message
// queue, so the test pumps it while it waits.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace orvalis::test {

class TestWindow {
 public:
  // Colours as 0xRRGGBB: top left, top right, bottom left, bottom right.
  static constexpr std::uint32_t kQuadrants[4] = {0xC02040, 0x30A060, 0x2050D0, 0xF0E0A0};

  struct Message {
    UINT id;
    WPARAM w;
    LPARAM l;
  };

  TestWindow();
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // Whether the window was made, shown and painted.
  bool ready() const { return window_ != nullptr && painted_; }

  // Pumps the queue until `done` holds or the time is up; whether it held.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10));

  std::vector<Message> messages;  // button, key and character messages, in order

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT id, WPARAM w, LPARAM l);
  void paint();

  HWND window_ = nullptr;
  int width_ = 0, height_ = 0;
  bool painted_ = false;
};

}  // namespace orvalis::test
