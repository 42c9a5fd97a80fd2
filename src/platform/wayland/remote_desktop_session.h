#pragma once
// A remote-desktop session of a Wayland compositor with a screencast of its
// monitor: where the frames come from and where input goes. Mutter's own
// services give one without asking anybody; the desktop portals give one
// once the user has approved it on the desktop.
#include <cstdint>

#include "core/error.h"

namespace orvalis {

inline const Error kNoScreenStream{"The compositor started no screen stream."};

class RemoteDesktopSession {
 public:
  virtual ~RemoteDesktopSession() = default;

  // The PipeWire node that carries the monitor's frames.
  virtual std::uint32_t node() const = 0;
  // A new connection to the PipeWire daemon that may see that node, owned by
  // the caller; -1: connect to this login's daemon as any client may.
  virtual int pipeWireRemote() = 0;
  // Whether the compositor has ended the session (signals that came in are read first).
  virtual bool closed() = 0;

  // Input, sent without waiting for an answer; calls from any thread keep
  // their order. x, y in pixels of the stream.
  virtual void pointerTo(double x, double y) = 0;
  virtual void button(std::int32_t evdevCode, bool pressed) = 0;
  // Wheel notches, positive towards the user (down).
  virtual void wheel(std::int32_t steps) = 0;
  virtual void keysym(std::uint32_t sym, bool pressed) = 0;
};

}  // namespace orvalis
