#pragma once
// What the desktop needs of the platform to see the screen.
#include <cstdint>
#include <span>

#include "core/error.h"

namespace orvalis {

// Every failed capture returns this one error; the session turns it into its own.
inline const Error kCaptureError{"Cannot capture the interactive Windows desktop."};

struct ScreenSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // The size of the whole screen in pixels, as the platform reports it.
  virtual Result<ScreenSize> size() = 0;
  // Copies the whole screen of w × h pixels (the size just reported). The view
  // holds exactly 4·w·h bytes, blue, green, red and an unused byte per pixel,
  // rows top to bottom; it stays valid until the next capture.
  virtual Result<std::span<const std::uint8_t>> capture(std::int64_t w, std::int64_t h) = 0;
  // True only when the platform knows that nothing has been drawn on the
  // screen since the last successful capture. Asking may forget what it
  // knew, so a false answer must be followed by a capture.
  virtual bool unchanged() { return false; }
  // No frames wanted for now: resources held for capture may go; the next
  // size() takes them again.
  virtual void idle() {}
};

}  // namespace orvalis
