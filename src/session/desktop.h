#pragma once
// What a sharing session needs of the screen. The platform backends implement it.
#include "core/bytes.h"
#include "core/error.h"
#include "link/event.h"

namespace orvalis {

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
};

}  // namespace orvalis
