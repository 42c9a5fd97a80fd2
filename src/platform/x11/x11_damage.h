#pragma once
// Whether anything has been drawn on the root window of a display since a
// given moment, through the Damage extension: the damage gathered since then
// is taken (and emptied) as an XFixes region, and an empty region means an
// untouched screen. No events are needed; the ones the server sends anyway
// are dropped so that they do not pile up in Xlib's queue.
#include <cstdint>

typedef struct _XDisplay Display;

namespace orvalis {

class X11Damage {
 public:
  // Starts gathering the damage of the default screen's root window; does
  // nothing when the server lacks the Damage or XFixes extension.
  explicit X11Damage(Display* display);
  ~X11Damage();
  X11Damage(const X11Damage&) = delete;
  X11Damage& operator=(const X11Damage&) = delete;

  bool available() const { return damage_ != 0; }
  // Empties what was gathered: everything drawn from now on counts.
  void clear();
  // True when nothing has been drawn since the last clear or check; empties
  // what was gathered either way. False when the extension is not available.
  bool untouched();
  // The display was lost: release nothing on it.
  void forget() { display_ = nullptr; }

 private:
  void dropEvents();

  Display* display_;
  int eventBase_ = 0;
  unsigned long damage_ = 0;  // Damage
  unsigned long region_ = 0;  // XserverRegion
};

}  // namespace orvalis
