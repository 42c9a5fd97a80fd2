#include <gtest/gtest.h>

#include "desktop/input.h"
#include "platform/x11/x11_input.h"
#include "platform/x11/x11_keymap.h"

#include <X11/keysym.h>

namespace orvalis {
namespace {

TEST(X11Keys, EveryAcceptedVirtualKeyAndModifierHasAKeySym) {
  for (std::uint32_t code = 0; code < 256; ++code) {
    const bool modifier = code == 16 || code == 17 || code == 18;
    EXPECT_EQ(virtualKeySym(code) != 0, acceptedKey(code) || modifier) << code;
  }
  struct Case {
    std::uint32_t code;
    unsigned long sym;
  };
  for (const auto& c : {Case{8, XK_BackSpace}, Case{13, XK_Return}, Case{33, XK_Prior}, Case{34, XK_Next},
                        Case{37, XK_Left}, Case{40, XK_Down}, Case{46, XK_Delete}, Case{48, XK_0}, Case{57, XK_9},
                        Case{65, XK_a}, Case{90, XK_z}, Case{91, XK_Super_L}, Case{112, XK_F1}, Case{123, XK_F12},
                        Case{16, XK_Shift_L}, Case{17, XK_Control_L}, Case{18, XK_Alt_L}}) {
    EXPECT_EQ(virtualKeySym(c.code), c.sym) << c.code;
  }
}

TEST(X11Keys, CharactersMapToTheirKeySyms) {
  struct Case {
    char32_t cp;
    unsigned long sym;
  };
  for (const auto& c : {Case{U'a', XK_a}, Case{U'A', XK_A}, Case{U' ', XK_space}, Case{U'~', XK_asciitilde},
                        Case{0xE9, XK_eacute}, Case{0xA0, XK_nobreakspace}, Case{0x20AC, 0x10020AC},
                        Case{0x1F600, 0x101F600}, Case{0xFFFD, 0x100FFFD}, Case{U'\n', XK_Return},
                        Case{U'\r', XK_Return}, Case{U'\t', XK_Tab}, Case{0x08, XK_BackSpace}, Case{0x1B, XK_Escape},
                        Case{0x7F, XK_Delete}, Case{0x01, 0x1000001}, Case{0x85, 0x1000085}}) {
    EXPECT_EQ(characterKeySym(c.cp), c.sym) << static_cast<std::uint32_t>(c.cp);
  }
}

TEST(X11Keys, AKeySymOnTheKeyboardTypesTheCharacterItStandsFor) {
  struct Case {
    unsigned long sym;
    char32_t cp;
    bool types;
  };
  for (const auto& c : {
           Case{XK_a, U'a', true}, Case{XK_A, U'a', false}, Case{XK_space, U' ', true},
           Case{XK_EuroSign, 0x20AC, true},  // X's own keysym for a character beyond Latin-1
           Case{0x10020AC, 0x20AC, true},    // the Unicode keysym for the same
           Case{XK_Cyrillic_a, 0x430, true}, Case{XK_Greek_alpha, 0x3B1, true}, Case{XK_odiaeresis, 0xF6, true},
           Case{XK_KP_1, U'1', false},  // keypad keys depend on Num Lock
           Case{XK_1, U'1', true}, Case{XK_Return, U'\n', true}, Case{XK_Return, U'\r', true},
           Case{XK_Linefeed, U'\n', false}, Case{XK_KP_Enter, U'\r', false}, Case{XK_Tab, U'\t', true},
           Case{XK_ISO_Left_Tab, U'\t', false}, Case{XK_BackSpace, 0x08, true}, Case{0, 0, false}}) {
    EXPECT_EQ(keySymTypes(c.sym, c.cp), c.types) << std::hex << c.sym << " " << static_cast<std::uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace orvalis
