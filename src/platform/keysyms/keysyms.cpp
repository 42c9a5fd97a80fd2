#include "platform/keysyms/keysyms.h"

#include <X11/keysym.h>

namespace orvalis {

unsigned long virtualKeySym(std::uint32_t code) {
  if (code >= 48 && code <= 57) return XK_0 + (code - 48);
  if (code >= 65 && code <= 90) return XK_a + (code - 65);
  if (code >= 112 && code <= 123) return XK_F1 + (code - 112);
  switch (code) {
    case 8: return XK_BackSpace;
    case 9: return XK_Tab;
    case 13: return XK_Return;
    case 16: return XK_Shift_L;
    case 17: return XK_Control_L;
    case 18: return XK_Alt_L;
    case 27: return XK_Escape;
    case 32: return XK_space;
    case 33: return XK_Prior;
    case 34: return XK_Next;
    case 35: return XK_End;
    case 36: return XK_Home;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 46: return XK_Delete;
    case 91: return XK_Super_L;
    default: return 0;  // NoSymbol
  }
}

unsigned long characterKeySym(char32_t cp) {
  // Control characters are known to X clients by their function keys.
  switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  // Latin-1 keysyms are the code points themselves; the rest live at 0x01000000 + cp.
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000UL | cp;
}

}  // namespace orvalis
