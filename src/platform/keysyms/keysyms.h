#pragma once
// The X keysyms that the viewer's keys and characters stand for. X and the
// Wayland compositors take the same keysyms, so both desktops use this one map.
#include <cstdint>

namespace orvalis {

// The keysym for a virtual-key code the viewer may send; 0 for any other.
unsigned long virtualKeySym(std::uint32_t code);
// The keysym that types one character.
unsigned long characterKeySym(char32_t cp);

}  // namespace orvalis
