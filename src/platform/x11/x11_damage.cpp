#include "platform/x11/x11_damage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

namespace orvalis {

X11Damage::X11Damage(Display* display) : display_(display) {
  int errorBase = 0, fixesEvent = 0, fixesError = 0;
  if (!XDamageQueryExtension(display, &eventBase_, &errorBase)) return;
  if (!XFixesQueryExtension(display, &fixesEvent, &fixesError)) return;
  // Fixes 2.0 brought regions; asking for it is also what enables them.
  int major = 2, minor = 0;
  if (!XFixesQueryVersion(display, &major, &minor) || major < 2) return;
  // The lowest report level: at most one event each time the damage turns
  // from empty to non-empty, which dropEvents() discards.
  damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(display, nullptr, 0);
}

X11Damage::~X11Damage() {
  if (display_ == nullptr) return;
  if (region_ != 0) XFixesDestroyRegion(display_, region_);
  if (damage_ != 0) XDamageDestroy(display_, damage_);
  dropEvents();
}

void X11Damage::clear() {
  if (!available() || display_ == nullptr) return;
  XDamageSubtract(display_, damage_, None, None);
}

bool X11Damage::untouched() {
  if (!available() || display_ == nullptr) return false;
  XDamageSubtract(display_, damage_, None, region_);
  int count = 0;
  // A round trip: the server has applied every drawing request that came
  // before it, so the region holds all damage up to now.
  XRectangle* rectangles = XFixesFetchRegion(display_, region_, &count);
  if (rectangles != nullptr) XFree(rectangles);
  dropEvents();
  return rectangles == nullptr ? false : count == 0;
}

void X11Damage::dropEvents() {
  XEvent event;
  while (XCheckTypedEvent(display_, eventBase_ + XDamageNotify, &event)) {
  }
}

}  // namespace orvalis
