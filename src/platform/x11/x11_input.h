#pragma once
// Input records injected into an X display through the XTEST extension.
#include <cstdint>
#include <memory>
#include <optional>

#include "desktop/input.h"
#include "platform/keysyms/keysyms.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_keymap.h"
#include "platform/x11/x11_spare_keys.h"

namespace orvalis {

class X11Input final : public InputSink {
 public:
  explicit X11Input(std::shared_ptr<X11Connection> connection);
  ~X11Input() override;

  void setCursorPos(std::int32_t x, std::int32_t y) override;
  void sendInput(const input& record) override;
  // Lets go of a character still down and empties the keycodes lent to
  // characters.
  void close() override;

 private:
  Display* usable();
  void followMapChanges(Display* display);
  void mouse(Display* display, const input& record);
  void virtualKey(Display* display, const input& record);
  void unicodeUnit(Display* display, char16_t unit, bool up);
  void pressCharacter(Display* display, char32_t cp);
  void releaseCharacter(Display* display);

  std::shared_ptr<X11Connection> connection_;
  std::uint64_t generation_ = 0;
  bool xtest_ = false;
  int xkbEventBase_ = -1;  // -1: no XKB extension
  // Characters go out on the key of the keyboard map that types them, or else
  // on a spare keycode lent to them.
  X11Keymap keymap_;
  SpareKeys spareKeys_;
  std::optional<KeyStroke> down_;  // the character pressed and not yet released
  char16_t pendingHigh_ = 0;       // a high surrogate waiting for its low half
};

}  // namespace orvalis
