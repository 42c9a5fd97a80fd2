#pragma once
// Keycodes that the keyboard map leaves empty, lent to characters that no key
// types. An application reads the map again when told it changed, so a
// keycode keeps its character until the others of the pool have been lent and
// a while has passed since its last press; an application that fetches the
// map late still finds the character there. The keycodes are emptied again by
// restore().
#include <chrono>
#include <cstddef>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XkbDesc* XkbDescPtr;

namespace orvalis {

class SpareKeys {
 public:
  static constexpr std::size_t kPoolSize = 10;
  // How long a keycode keeps its character after its last press, at least.
  static constexpr std::chrono::milliseconds kSettle{150};

  SpareKeys() = default;
  ~SpareKeys();
  SpareKeys(const SpareKeys&) = delete;
  SpareKeys& operator=(const SpareKeys&) = delete;

  // A keycode that types `sym` whatever Shift and Caps Lock say, bound to it
  // first when none is, and marked as pressed now; 0 when the map has no empty
  // keycode. A new binding is on the server, and announced to every
  // application, when this returns.
  unsigned take(Display* display, unsigned long sym);
  // Empties the keycodes bound so far, once the last press has settled.
  void restore(Display* display);

  // Whether every keycode in first..first+count-1 belongs to the pool.
  bool covers(unsigned first, unsigned count) const;
  // Whether any keycode in first..first+count-1 belongs to the pool.
  bool overlaps(unsigned first, unsigned count) const;
  // Someone else changed these keycodes: each is bound again at its next use.
  void forgetBindings();
  // Starts afresh, for a new connection.
  void reset();

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    unsigned keycode = 0;
    unsigned long sym = 0;  // NoSymbol: holds no known character
    bool changed = false;   // differs from the map as found
    Clock::time_point lastPress{};
  };

  bool choose(Display* display);
  bool bind(Display* display, Slot& slot, unsigned long sym);

  XkbDescPtr map_ = nullptr;
  bool chosen_ = false;
  std::vector<Slot> slots_;
};

}  // namespace orvalis
