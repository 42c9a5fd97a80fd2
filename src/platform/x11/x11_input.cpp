#include "platform/x11/x11_input.h"

#include "core/utf8.h"

#include <utility>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orvalis {

namespace {

bool highSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void click(Display* display, unsigned button) {
  XTestFakeButtonEvent(display, button, True, CurrentTime);
  XTestFakeButtonEvent(display, button, False, CurrentTime);
}

}  // namespace

X11Input::X11Input(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}

X11Input::~X11Input() { close(); }

void X11Input::close() {
  if (generation_ == 0) return;  // never used
  Display* display = connection_->display();
  if (display == nullptr || generation_ != connection_->generation() || !xtest_) return;
  releaseCharacter(display);
  spareKeys_.restore(display);
  XFlush(display);
}

Display* X11Input::usable() {
  Display* display = connection_->display();
  if (display == nullptr) return nullptr;
  if (generation_ != connection_->generation()) {
    generation_ = connection_->generation();
    int event = 0, error = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display, &event, &error, &major, &minor) == True;
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    xkbEventBase_ = -1;
    if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
      xkbEventBase_ = event;
      // Told of every change to the keyboard map, ours included.
      constexpr unsigned long kMapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(display, XkbUseCoreKbd, kMapEvents, kMapEvents);
    }
    keymap_.invalidate();
    spareKeys_.reset();
    down_.reset();
    pendingHigh_ = 0;
  }
  return xtest_ ? display : nullptr;
}

// Reads the notices of keyboard map changes that have come in: a change by
// someone else means the map is read again before the next character, and
// spare keycodes it touched are bound again at their next use. Our own
// changes to the spare keycodes are known already.
void X11Input::followMapChanges(Display* display) {
  struct Match {
    int xkbEventBase;
  } match{xkbEventBase_};
  auto isMapEvent = [](Display*, XEvent* event, XPointer arg) -> Bool {
    const int base = reinterpret_cast<Match*>(arg)->xkbEventBase;
    return event->type == MappingNotify || (base >= 0 && event->type == base);
  };
  XEvent event;
  while (XCheckIfEvent(display, &event, isMapEvent, reinterpret_cast<XPointer>(&match))) {
    if (event.type == MappingNotify) {  // Xlib's copy of an XKB notice, which tells more
      XRefreshKeyboardMapping(&event.xmapping);
      continue;
    }
    const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
    if (xkb.any.xkb_type == XkbMapNotify) {
      const XkbMapNotifyEvent& map = xkb.map;
      const bool ours = !(map.changed & (XkbKeyTypesMask | XkbVirtualModsMask)) &&
                        spareKeys_.covers(map.first_key_sym, map.num_key_syms) &&
                        spareKeys_.covers(map.first_key_act, map.num_key_acts) &&
                        spareKeys_.covers(map.first_key_behavior, map.num_key_behaviors) &&
                        spareKeys_.covers(map.first_key_explicit, map.num_key_explicit) &&
                        spareKeys_.covers(map.first_modmap_key, map.num_modmap_keys) &&
                        spareKeys_.covers(map.first_vmodmap_key, map.num_vmodmap_keys);
      if (ours) continue;
      keymap_.invalidate();
      if (spareKeys_.overlaps(map.first_key_sym, map.num_key_syms)) spareKeys_.forgetBindings();
    } else if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
      keymap_.invalidate();
      spareKeys_.forgetBindings();
    }
  }
}

void X11Input::setCursorPos(std::int32_t x, std::int32_t y) {
  Display* display = usable();
  if (display == nullptr) return;
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
  XFlush(display);
}

void X11Input::sendInput(const input& record) {
  Display* display = usable();
  if (display == nullptr) return;
  followMapChanges(display);
  if (record.Type == kInputMouse) {
    mouse(display, record);
  } else if (record.Type == kInputKeyboard) {
    if (record.B & kKeyUnicode)
      unicodeUnit(display, static_cast<char16_t>(record.A >> 16), (record.B & kKeyUp) != 0);
    else
      virtualKey(display, record);
  }
  XFlush(display);
}

void X11Input::mouse(Display* display, const input& record) {
  if (record.D & kMouseLeftDown) XTestFakeButtonEvent(display, Button1, True, CurrentTime);
  if (record.D & kMouseLeftUp) XTestFakeButtonEvent(display, Button1, False, CurrentTime);
  if (record.D & kMouseRightDown) XTestFakeButtonEvent(display, Button3, True, CurrentTime);
  if (record.D & kMouseRightUp) XTestFakeButtonEvent(display, Button3, False, CurrentTime);
  if (record.D & kMouseWheel) {
    // One click of button 4 (away from the user) or 5 per notch.
    const auto amount = static_cast<std::int32_t>(record.C);
    const unsigned button = amount > 0 ? Button4 : Button5;
    const std::int64_t notches = (amount < 0 ? -std::int64_t{amount} : std::int64_t{amount}) / kWheelDelta;
    for (std::int64_t i = 0; i < notches; ++i) click(display, button);
  }
}

void X11Input::virtualKey(Display* display, const input& record) {
  const KeySym sym = virtualKeySym(record.A & 0xFFFF);
  if (sym == NoSymbol) return;
  // A key the keyboard map lacks is left out; the spare keycode serves characters only.
  const KeyCode keycode = XKeysymToKeycode(display, sym);
  if (keycode == 0) return;
  XTestFakeKeyEvent(display, keycode, (record.B & kKeyUp) ? False : True, CurrentTime);
}

// Characters arrive as UTF-16 units, each pressed and released; the halves of a
// surrogate pair are joined into one character, typed on the low half.
void X11Input::unicodeUnit(Display* display, char16_t unit, bool up) {
  if (highSurrogate(unit)) {
    if (up) return;
    if (pendingHigh_ != 0) {
      pressCharacter(display, kReplacementChar);
      releaseCharacter(display);
    }
    pendingHigh_ = unit;
    return;
  }
  if (up) {
    releaseCharacter(display);
    return;
  }
  char32_t cp = unit;
  if (lowSurrogate(unit)) {
    cp = pendingHigh_ != 0 ? 0x10000 + ((char32_t{pendingHigh_} - 0xD800) << 10) + (unit - 0xDC00) : kReplacementChar;
  } else if (pendingHigh_ != 0) {
    pressCharacter(display, kReplacementChar);
    releaseCharacter(display);
  }
  pendingHigh_ = 0;
  pressCharacter(display, cp);
}

void X11Input::pressCharacter(Display* display, char32_t cp) {
  releaseCharacter(display);
  auto stroke = keymap_.find(display, cp, [this](unsigned keycode) { return spareKeys_.overlaps(keycode, 1); });
  if (!stroke) {
    const unsigned keycode = spareKeys_.take(display, characterKeySym(cp));
    if (keycode == 0) return;
    stroke = KeyStroke{keycode, {}};
  }
  for (unsigned key : stroke->modifierKeys) XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, stroke->keycode, True, CurrentTime);
  down_ = std::move(stroke);
}

void X11Input::releaseCharacter(Display* display) {
  if (!down_) return;
  XTestFakeKeyEvent(display, down_->keycode, False, CurrentTime);
  for (auto key = down_->modifierKeys.rbegin(); key != down_->modifierKeys.rend(); ++key)
    XTestFakeKeyEvent(display, *key, False, CurrentTime);
  down_.reset();
}

}  // namespace orvalis
