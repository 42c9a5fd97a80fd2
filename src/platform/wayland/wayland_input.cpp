#include "platform/wayland/wayland_input.h"

#include <utility>

#include "core/utf8.h"
#include "platform/keysyms/keysyms.h"

namespace orvalis {

namespace {

// evdev's codes (linux/input-event-codes.h).
constexpr std::int32_t kButtonLeft = 0x110;
constexpr std::int32_t kButtonRight = 0x111;

bool highSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

WaylandInput::WaylandInput(std::shared_ptr<WaylandSession> session) : session_(std::move(session)) {}

WaylandInput::~WaylandInput() { close(); }

void WaylandInput::close() {
  if (auto used = used_.lock()) releaseCharacter(*used);
  used_.reset();
  // The end of input is the end of the desktop: the compositor's session goes with it.
  session_->close();
}

void WaylandInput::setCursorPos(std::int32_t x, std::int32_t y) {
  auto session = session_->input();
  if (session) session->pointerTo(x, y);
}

void WaylandInput::sendInput(const input& record) {
  auto session = session_->input();
  if (!session) return;
  if (session != used_.lock()) {  // a new session: nothing of the old one is held there
    used_ = session;
    down_ = 0;
    pendingHigh_ = 0;
  }
  if (record.Type == kInputMouse) {
    if (record.D & kMouseLeftDown) session->button(kButtonLeft, true);
    if (record.D & kMouseLeftUp) session->button(kButtonLeft, false);
    if (record.D & kMouseRightDown) session->button(kButtonRight, true);
    if (record.D & kMouseRightUp) session->button(kButtonRight, false);
    if (record.D & kMouseWheel) {
      // A positive amount turns the wheel away from the user: up, negative steps.
      const auto amount = static_cast<std::int32_t>(record.C);
      const std::int32_t notches = amount / kWheelDelta;
      if (notches != 0) session->wheel(-notches);
    }
  } else if (record.Type == kInputKeyboard) {
    const bool up = (record.B & kKeyUp) != 0;
    if (record.B & kKeyUnicode) {
      unicodeUnit(*session, static_cast<char16_t>(record.A >> 16), up);
    } else if (const auto sym = virtualKeySym(record.A & 0xFFFF); sym != 0) {
      session->keysym(static_cast<std::uint32_t>(sym), !up);
    }
  }
}

// Characters arrive as UTF-16 units, each pressed and released; the halves of a
// surrogate pair are joined into one character, typed on the low half.
void WaylandInput::unicodeUnit(RemoteDesktopSession& session, char16_t unit, bool up) {
  if (highSurrogate(unit)) {
    if (up) return;
    if (pendingHigh_ != 0) {
      pressCharacter(session, kReplacementChar);
      releaseCharacter(session);
    }
    pendingHigh_ = unit;
    return;
  }
  if (up) {
    releaseCharacter(session);
    return;
  }
  char32_t cp = unit;
  if (lowSurrogate(unit)) {
    cp = pendingHigh_ != 0 ? 0x10000 + ((char32_t{pendingHigh_} - 0xD800) << 10) + (unit - 0xDC00) : kReplacementChar;
  } else if (pendingHigh_ != 0) {
    pressCharacter(session, kReplacementChar);
    releaseCharacter(session);
  }
  pendingHigh_ = 0;
  pressCharacter(session, cp);
}

void WaylandInput::pressCharacter(RemoteDesktopSession& session, char32_t cp) {
  releaseCharacter(session);
  down_ = static_cast<std::uint32_t>(characterKeySym(cp));
  session.keysym(down_, true);
}

void WaylandInput::releaseCharacter(RemoteDesktopSession& session) {
  if (down_ == 0) return;
  session.keysym(down_, false);
  down_ = 0;
}

}  // namespace orvalis
