#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/guard.h"
#include "platform/x11/x11_desktop.h"
#include "support/display_lock.h"
#include "support/input_events.h"
#include "support/typing_window.h"

// Last: Xlib's macros (Status, None, ...) would clash with our names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace orvalis {
namespace {

using namespace std::chrono_literals;

using testing::textEvent;

// The text split into its characters, each as its UTF-8 bytes.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) out.emplace_back();
    out.back() += static_cast<char>(c);
  }
  return out;
}

// What an X application reads for the text: a line break is the Enter key,
// whose text is a carriage return.
std::string readBack(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '\r';
  return text;
}

// ASCII letters of both cases, digits and punctuation, characters beyond
// ASCII that a US keyboard lacks (one beyond U+FFFF), a line break and a tab.
const std::string kMixedText =
    "Hello, World! It's 12:30 (ok?) [a-z] {x=y;} <p> @#$%^&*_+|~`\"\\/ w\xC3\xB6rld \xE2\x82\xAC "
    "\xF0\x9D\x84\x9E\nnext\tcell";

// Text typed into the desktop, as an application with the keyboard focus reads it.
class X11TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
      const char* require = std::getenv("ORVALIS_TEST_REQUIRE_DISPLAY");
      if (require != nullptr && std::string(require) == "1") GTEST_FAIL() << "DISPLAY is not set";
      GTEST_SKIP() << "no X display (DISPLAY unset)";
    }
    lock_ = std::make_unique<test::DisplayLock>();
    control_ = XOpenDisplay(nullptr);
    ASSERT_NE(control_, nullptr) << "cannot open " << name;
  }

  void TearDown() override {
    if (control_ == nullptr) return;
    lockCaps(false);
    XCloseDisplay(control_);
  }

  void lockCaps(bool on) {
    XkbLockModifiers(control_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
    XSync(control_, False);
  }

  unsigned modifierState() {
    XkbStateRec state{};
    XkbGetState(control_, XkbUseCoreKbd, &state);
    return state.mods;
  }

  // The modifier state once the server has processed the releases already
  // sent: fake input is queued in the server, so the last release can still
  // be pending when the text it followed has been read. Gives up after a
  // generous bound and returns what it saw last.
  unsigned settledModifierState(unsigned expected) {
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    unsigned mods = modifierState();
    while (mods != expected && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(5ms);
      mods = modifierState();
    }
    return mods;
  }

  std::vector<KeySym> keyboardMap() {
    int minKeycode = 0, maxKeycode = 0, per = 0;
    XDisplayKeycodes(control_, &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(control_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &per);
    std::vector<KeySym> all(map, map + (maxKeycode - minKeycode + 1) * per);
    XFree(map);
    return all;
  }

  // The lowest keycode above the first that has no keysym.
  KeyCode unusedKeycode() {
    int minKeycode = 0, maxKeycode = 0, per = 0;
    XDisplayKeycodes(control_, &minKeycode, &maxKeycode);
    KeySym* map = XGetKeyboardMapping(control_, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &per);
    KeyCode found = 0;
    for (int keycode = minKeycode + 1; keycode <= maxKeycode && found == 0; ++keycode) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(keycode - minKeycode) * per + i] == NoSymbol;
      if (empty) found = static_cast<KeyCode>(keycode);
    }
    XFree(map);
    return found;
  }

  // Gives the key one group of the named key type with these keysyms; no
  // type name and no keysyms empty it.
  bool setKey(KeyCode keycode, const std::string& typeName, const std::vector<KeySym>& syms) {
    XkbDescPtr map = XkbGetMap(control_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (map == nullptr) return false;
    ScopeExit freeMap([&] { XkbFreeKeyboard(map, 0, True); });
    if (XkbGetNames(control_, XkbKeyTypeNamesMask, map) != Success) return false;
    XkbMapChangesRec changes{};
    if (typeName.empty()) {
      if (XkbChangeTypesOfKey(map, keycode, 0, XkbGroup1Mask, nullptr, &changes) != Success) return false;
    } else {
      int type = -1;
      for (int i = 0; i < map->map->num_types; ++i) {
        if (map->map->types[i].name == 0) continue;
        char* name = XGetAtomName(control_, map->map->types[i].name);
        if (name != nullptr && typeName == name) type = i;
        XFree(name);
      }
      if (type < 0 || XkbChangeTypesOfKey(map, keycode, 1, XkbGroup1Mask, &type, &changes) != Success) return false;
      KeySym* keySyms = XkbResizeKeySyms(map, keycode, static_cast<int>(syms.size()));
      if (keySyms == nullptr) return false;
      std::copy(syms.begin(), syms.end(), keySyms);
    }
    changes = {};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = keycode;
    changes.num_key_syms = 1;
    const bool sent = XkbChangeMap(control_, map, &changes);
    XSync(control_, False);
    return sent;
  }

  std::unique_ptr<test::DisplayLock> lock_;
  Display* control_ = nullptr;  // the test's own view of the server
};

TEST_F(X11TextTest, TextReadsBackAsSent) {
  const auto mapBefore = keyboardMap();
  test::TypingWindow window;
  ASSERT_TRUE(window.ready()) << window.error();
  const std::string expected = readBack(kMixedText);
  struct Case {
    const char* name;
    bool perCharacter;  // one event per character, 50 ms apart; else one event
    bool capsLock;
  };
  for (const auto& c : {Case{"one event", false, false}, Case{"one event per character", true, false},
                        Case{"one event, Caps Lock on", false, true}}) {
    SCOPED_TRACE(c.name);
    window.clear();
    lockCaps(c.capsLock);
    auto d = makeDesktop();
    if (c.perCharacter) {
      for (const auto& character : characters(kMixedText)) {
        d->Input(textEvent(character));
        std::this_thread::sleep_for(50ms);
      }
    } else {
      d->Input(textEvent(kMixedText));
    }
    EXPECT_EQ(window.textOf(expected.size()), expected);
    d->Close();
    const unsigned locked = c.capsLock ? unsigned{LockMask} : 0u;
    EXPECT_EQ(settledModifierState(locked), locked);
    EXPECT_EQ(keyboardMap(), mapBefore);
    lockCaps(false);
  }
}

TEST_F(X11TextTest, CharactersOnTheKeyboardGoOutOnTheirOwnKeys) {
  // A key with a character on each of four levels, the upper two reached
  // through ISO_Level3_Shift as AltGr reaches them. The euro sign is X's own
  // EuroSign keysym, not the Unicode one.
  const KeyCode extra = unusedKeycode();
  ASSERT_NE(extra, 0);
  ASSERT_TRUE(setKey(extra, "FOUR_LEVEL_ALPHABETIC", {XK_thorn, XK_THORN, XK_EuroSign, XK_cent}));
  ScopeExit restore([&] { setKey(extra, "", {}); });
  const unsigned level3 = XkbKeysymToModifiers(control_, XK_ISO_Level3_Shift);
  ASSERT_NE(level3, 0u);
  const KeyCode a = XKeysymToKeycode(control_, XK_a), one = XKeysymToKeycode(control_, XK_1);
  const std::string sent = "aA1!\xC3\xBE\xC3\x9E\xE2\x82\xAC\xC2\xA2";  // a A 1 ! þ Þ € ¢
  const std::vector<KeyCode> keys = {a, a, one, one, extra, extra, extra, extra};
  const std::vector<unsigned> modifiers = {0, ShiftMask, 0, ShiftMask, 0, ShiftMask, level3, ShiftMask | level3};

  test::TypingWindow window;  // opened after the change above, so it starts with that map
  ASSERT_TRUE(window.ready()) << window.error();
  for (bool capsLock : {false, true}) {
    SCOPED_TRACE(capsLock ? "Caps Lock on" : "Caps Lock off");
    window.clear();
    lockCaps(capsLock);
    auto d = makeDesktop();
    d->Input(textEvent(sent));
    EXPECT_EQ(window.textOf(sent.size()), sent);
    std::vector<KeyCode> gotKeys;
    std::vector<unsigned> gotModifiers;
    for (const auto& press : window.presses()) {
      if (press.text.empty()) continue;  // the modifier keys themselves
      gotKeys.push_back(static_cast<KeyCode>(press.keycode));
      gotModifiers.push_back(press.state & 0xFF);
    }
    EXPECT_EQ(gotKeys, keys);
    // With Caps Lock on, a key's type decides whether Shift is needed; which
    // keys were used and what was read is checked above.
    if (!capsLock) {
      EXPECT_EQ(gotModifiers, modifiers);
    }
    const unsigned locked = capsLock ? unsigned{LockMask} : 0u;
    EXPECT_EQ(settledModifierState(locked), locked);  // every modifier pressed was released
    d->Close();
  }
  EXPECT_EQ(window.mappingNotifies(), 0u);  // the keyboard map was never changed
}

TEST_F(X11TextTest, MoreCharactersThanSpareKeysReadBackAsSent) {
  const auto mapBefore = keyboardMap();
  test::TypingWindow window;
  ASSERT_TRUE(window.ready()) << window.error();
  // Greek small and capital letters, then the small ones again: far more
  // characters missing from the keyboard than there are free keycodes.
  std::string alphabet;
  for (char32_t cp = 0x3B1; cp <= 0x3C9; ++cp)
    if (cp != 0x3C2) alphabet += std::string{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  std::string small = alphabet;
  for (char32_t cp = 0x391; cp <= 0x3A9; ++cp)
    if (cp != 0x3A2) alphabet += std::string{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  alphabet += small;

  auto d = makeDesktop();
  std::string expected;
  for (const auto& character : characters(alphabet)) {
    // Each character is read before the next is sent: what is tested here is
    // the reuse of keycodes, not how far behind a reader may fall.
    d->Input(textEvent(character));
    expected += character;
    ASSERT_EQ(window.textOf(expected.size()), expected);
  }
  d->Close();
  EXPECT_EQ(keyboardMap(), mapBefore);
}

}  // namespace
}  // namespace orvalis
