#pragma once
// One Xlib connection, opened on first use. X errors are counted rather than
// fatal, and a lost server marks the connection broken instead of ending the
// process; the next use opens a fresh one.
#include <cstdint>
#include <string>

typedef struct _XDisplay Display;

namespace orvalis {

class X11Connection {
 public:
  // name: the display to open; empty for the one DISPLAY names.
  explicit X11Connection(std::string name = {});
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  // The open display, or null when none can be opened.
  Display* display();
  // Changes whenever a new display is opened, so that users can drop what they
  // made on the old one.
  std::uint64_t generation() const { return generation_; }
  // Sends everything pending, waits for the server, and tells whether it
  // reported an error since the last call (or whether the connection broke).
  bool syncFailed();

 private:
  void close();

  std::string name_;
  Display* display_ = nullptr;
  std::uint64_t generation_ = 0;
};

// Whether a display opens and offers the XTEST extension.
bool x11DisplayUsable(const std::string& name = {});

}  // namespace orvalis
