#include "platform/x11/x11_keymap.h"

#include "platform/x11/x11_input.h"

#include <tuple>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

namespace orvalis {

namespace {

// The keycode whose first keysym is `sym` and that sets a modifier, with that
// modifier's mask; 0 and 0 when there is none.
std::pair<unsigned, unsigned> modifierKey(XkbDescPtr map, KeySym sym) {
  for (unsigned keycode = map->min_key_code; keycode <= map->max_key_code; ++keycode) {
    if (XkbKeyNumGroups(map, keycode) == 0 || XkbKeySymEntry(map, keycode, 0, 0) != sym) continue;
    if (map->map->modmap[keycode] != 0) return {keycode, map->map->modmap[keycode]};
  }
  return {0, 0};
}

}  // namespace

bool keySymTypes(unsigned long sym, char32_t cp) {
  if (sym == NoSymbol) return false;
  if (cp < 0x20 || cp == 0x7F) return sym == characterKeySym(cp);
  if (IsKeypadKey(sym)) return false;
  return xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == cp;
}

X11Keymap::~X11Keymap() { invalidate(); }

void X11Keymap::invalidate() {
  if (map_ != nullptr) XkbFreeKeyboard(map_, 0, True);
  map_ = nullptr;
}

bool X11Keymap::load(Display* display) {
  if (map_ != nullptr) return true;
  map_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  if (map_ == nullptr || map_->map == nullptr || map_->map->modmap == nullptr) {
    invalidate();
    return false;
  }
  shiftKey_ = modifierKey(map_, XK_Shift_L).first;
  if (shiftKey_ == 0) shiftKey_ = modifierKey(map_, XK_Shift_R).first;
  std::tie(level3Key_, level3Mask_) = modifierKey(map_, XK_ISO_Level3_Shift);
  return true;
}

std::optional<KeyStroke> X11Keymap::find(Display* display, char32_t cp, const std::function<bool(unsigned)>& skip) {
  if (!load(display)) return std::nullopt;
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;

  struct Modifier {
    unsigned mask;
    unsigned key;
  };
  const Modifier shift{ShiftMask, shiftKey_}, level3{level3Mask_, level3Key_};
  // Fewest added modifiers first.
  const std::vector<std::vector<Modifier>> levels = {{}, {shift}, {level3}, {shift, level3}};
  for (const auto& level : levels) {
    KeyStroke stroke;
    unsigned mods = state.mods;
    bool possible = true;
    for (const Modifier& modifier : level) {
      if (modifier.mask != 0 && (mods & modifier.mask) == modifier.mask) continue;  // in effect already
      if (modifier.mask == 0 || modifier.key == 0) {  // no such level, or no key to reach it
        possible = false;
        break;
      }
      stroke.modifierKeys.push_back(modifier.key);
      mods |= modifier.mask;
    }
    if (!possible || (!level.empty() && mods == state.mods)) continue;  // impossible, or tried already
    for (unsigned keycode = map_->min_key_code; keycode <= map_->max_key_code; ++keycode) {
      if (map_->map->modmap[keycode] != 0 || skip(keycode)) continue;
      unsigned consumed = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(map_, static_cast<KeyCode>(keycode), XkbBuildCoreState(mods, state.group), &consumed,
                               &sym))
        continue;
      // As Xlib reads a key: Caps Lock that the key's type leaves unused
      // turns the keysym to its capital.
      if ((mods & LockMask) && !(consumed & LockMask)) {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(sym, &lower, &upper);
        sym = upper;
      }
      if (keySymTypes(sym, cp)) {
        stroke.keycode = keycode;
        return stroke;
      }
    }
  }
  return std::nullopt;
}

}  // namespace orvalis
