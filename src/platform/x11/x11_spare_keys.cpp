#include "platform/x11/x11_spare_keys.h"

#include <algorithm>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace orvalis {

namespace {

bool emptyKey(XkbDescPtr map, unsigned keycode) {
  const int count = XkbKeyNumSyms(map, keycode);
  const KeySym* syms = XkbKeySymsPtr(map, keycode);
  return std::all_of(syms, syms + count, [](KeySym sym) { return sym == NoSymbol; });
}

// Sends the key's types and keysyms as they stand in `map`.
void sendKey(Display* display, XkbDescPtr map, unsigned keycode) {
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = static_cast<KeyCode>(keycode);
  changes.num_key_syms = 1;
  XkbChangeMap(display, map, &changes);
}

}  // namespace

SpareKeys::~SpareKeys() { reset(); }

void SpareKeys::reset() {
  if (map_ != nullptr) XkbFreeKeyboard(map_, 0, True);
  map_ = nullptr;
  chosen_ = false;
  slots_.clear();
}

bool SpareKeys::choose(Display* display) {
  if (chosen_) return !slots_.empty();
  chosen_ = true;
  map_ = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (map_ == nullptr || map_->map == nullptr) return false;
  // The highest empty keycodes: the low ones are where keyboards put their keys.
  for (unsigned keycode = map_->max_key_code; keycode > map_->min_key_code && slots_.size() < kPoolSize; --keycode)
    if (emptyKey(map_, keycode)) slots_.push_back(Slot{keycode});
  return !slots_.empty();
}

bool SpareKeys::bind(Display* display, Slot& slot, unsigned long sym) {
  // Two levels of an alphabetic key, both the character: Shift and Caps Lock
  // are taken as used by the key, so neither changes what it types.
  XkbMapChangesRec changes{};
  int type = XkbAlphabeticIndex;
  if (XkbChangeTypesOfKey(map_, static_cast<int>(slot.keycode), 1, XkbGroup1Mask, &type, &changes) != Success)
    return false;
  KeySym* syms = XkbResizeKeySyms(map_, static_cast<int>(slot.keycode), 2);
  if (syms == nullptr) return false;
  syms[0] = syms[1] = sym;
  sendKey(display, map_, slot.keycode);
  // Every application has been sent its notice of the change once the server
  // has answered; the key press comes after it.
  XSync(display, False);
  slot.sym = sym;
  slot.changed = true;
  return true;
}

unsigned SpareKeys::take(Display* display, unsigned long sym) {
  if (sym == NoSymbol || !choose(display)) return 0;
  auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.sym == sym; });
  if (slot == slots_.end()) {
    // The keycode pressed longest ago; an application still reading that
    // press is given time to finish before its character goes.
    slot = std::min_element(slots_.begin(), slots_.end(),
                            [](const Slot& a, const Slot& b) { return a.lastPress < b.lastPress; });
    std::this_thread::sleep_until(slot->lastPress + kSettle);
    if (!bind(display, *slot, sym)) return 0;
  }
  slot->lastPress = Clock::now();
  return slot->keycode;
}

void SpareKeys::restore(Display* display) {
  Clock::time_point last{};
  bool any = false;
  for (const Slot& slot : slots_) {
    if (!slot.changed) continue;
    any = true;
    last = std::max(last, slot.lastPress);
  }
  if (!any) return;
  std::this_thread::sleep_until(last + kSettle);
  for (Slot& slot : slots_) {
    if (!slot.changed) continue;
    XkbMapChangesRec changes{};
    if (XkbChangeTypesOfKey(map_, static_cast<int>(slot.keycode), 0, XkbGroup1Mask, nullptr, &changes) == Success)
      sendKey(display, map_, slot.keycode);
    slot.sym = NoSymbol;
    slot.changed = false;
  }
  XSync(display, False);
}

bool SpareKeys::covers(unsigned first, unsigned count) const {
  for (unsigned keycode = first; keycode < first + count; ++keycode)
    if (std::none_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.keycode == keycode; })) return false;
  return true;
}

bool SpareKeys::overlaps(unsigned first, unsigned count) const {
  return std::any_of(slots_.begin(), slots_.end(),
                     [&](const Slot& s) { return s.keycode >= first && s.keycode < first + count; });
}

void SpareKeys::forgetBindings() {
  for (Slot& slot : slots_) slot.sym = NoSymbol;
}

}  // namespace orvalis
