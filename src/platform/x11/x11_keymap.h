#pragma once
// Where a character sits on the X server's current keyboard map: the key that
// types it and the modifier keys to hold for its level (Shift, AltGr's
// ISO_Level3_Shift), given the modifiers and group already in effect.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XkbDesc* XkbDescPtr;

namespace orvalis {

struct KeyStroke {
  unsigned keycode = 0;
  std::vector<unsigned> modifierKeys;  // pressed in order before the key, released in reverse after
};

class X11Keymap {
 public:
  X11Keymap() = default;
  ~X11Keymap();
  X11Keymap(const X11Keymap&) = delete;
  X11Keymap& operator=(const X11Keymap&) = delete;

  // The map changed; it is read again at the next lookup.
  void invalidate();
  // The key that types `cp` in the keyboard's present state, or nothing when
  // no key does. Keycodes for which `skip` holds are not considered.
  std::optional<KeyStroke> find(Display* display, char32_t cp, const std::function<bool(unsigned)>& skip);

 private:
  bool load(Display* display);

  XkbDescPtr map_ = nullptr;
  unsigned shiftKey_ = 0;
  unsigned level3Key_ = 0;
  unsigned level3Mask_ = 0;
};

// Whether the keysym is the character: by keysym for control characters
// (a line break is the Enter key), by the Unicode value it stands for otherwise,
// keypad keys left out.
bool keySymTypes(unsigned long sym, char32_t cp);

}  // namespace orvalis
