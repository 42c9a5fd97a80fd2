#pragma once
// Input records injected into a Wayland desktop through the compositor's
// remote-desktop session (mutter's own or the portal's): the pointer at stream
// pixels, evdev buttons, wheel notches, and keys and characters as keysyms,
// which the compositor types on the key of the active layout that carries them
// (with Shift or AltGr as needed). A character the layout lacks is dropped.
#include <cstdint>
#include <memory>

#include "desktop/input.h"
#include "platform/wayland/wayland_session.h"

namespace orvalis {

class WaylandInput final : public InputSink {
 public:
  explicit WaylandInput(std::shared_ptr<WaylandSession> session);
  ~WaylandInput() override;

  void setCursorPos(std::int32_t x, std::int32_t y) override;
  void sendInput(const input& record) override;
  // Lets go of a character still down.
  void close() override;

 private:
  void unicodeUnit(RemoteDesktopSession& session, char16_t unit, bool up);
  void pressCharacter(RemoteDesktopSession& session, char32_t cp);
  void releaseCharacter(RemoteDesktopSession& session);

  std::shared_ptr<WaylandSession> session_;
  // The session the state below belongs to; not kept alive by the input, so
  // that closing the desktop's session ends it.
  std::weak_ptr<RemoteDesktopSession> used_;
  std::uint32_t down_ = 0;               // the keysym of a character pressed and not released
  char16_t pendingHigh_ = 0;             // a high surrogate waiting for its low half
};

}  // namespace orvalis
