#pragma once
// What a sharing session needs of the screen. The platform backends implement it.
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "link/event.h"

namespace orvalis {

// One picture of the screen for the video track, scaled as the frames are:
// red, green, blue and an unused byte per pixel, rows top to bottom with
// stride 4·width; valid until the next call.
struct ScreenPicture {
  std::span<const std::uint8_t> rgba;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // The platform knows nothing was drawn since the last picture, which this is.
  bool unchanged = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // One complete JPEG image of the screen.
  virtual Result<Bytes> Frame() = 0;
  // Applies one viewer event; events that fail a check are dropped silently.
  virtual void Input(const Event& event) = 0;
  // Lets go of a left button that the viewer holds.
  virtual void Release() = 0;
  // No viewer now: what the desktop keeps for capture may go until the next
  // Frame (where a compositor shows that the screen is shared, it stops).
  virtual void Idle() {}
  // The screen as a picture for the video track; desktops without one keep
  // their viewers on frames.
  virtual Result<ScreenPicture> Picture() { return fail("video unavailable"); }
};

}  // namespace orvalis
