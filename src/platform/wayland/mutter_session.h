#pragma once
// A remote-desktop session of mutter (GNOME's compositor) with a screencast of
// its primary monitor linked to it, over mutter's own D-Bus services
// org.gnome.Mutter.RemoteDesktop and org.gnome.Mutter.ScreenCast on the session
// bus. The session is stopped when the object goes, on every way out; mutter
// also ends it by itself when our bus connection closes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace orvalis {

inline const Error kNoSessionBus{"Cannot reach the session bus."};
inline const Error kNoRemoteDesktop{"The compositor offers no remote desktop service."};
inline const Error kNoScreenStream{"The compositor started no screen stream."};

struct MutterSessionOptions {
  std::string busAddress;  // empty: the session bus of this login
  // How long to wait for the screencast's PipeWire stream after Start.
  std::chrono::milliseconds streamWait{10'000};
};

class MutterSession {
 public:
  static Result<std::unique_ptr<MutterSession>> open(const MutterSessionOptions& options);
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // The PipeWire node that carries the monitor's frames.
  std::uint32_t node() const { return node_; }
  // Whether mutter has ended the session (signals that came in are read first).
  bool closed();

  // Input, sent without waiting for an answer; calls from any thread keep
  // their order. x, y in pixels of the stream.
  void pointerTo(double x, double y);
  void button(std::int32_t evdevCode, bool pressed);
  // Wheel notches, positive towards the user (down).
  void wheel(std::int32_t steps);
  void keysym(std::uint32_t sym, bool pressed);

 private:
  MutterSession() = default;
  Status start(const MutterSessionOptions& options);
  void stop();

  GMainContext* context_ = nullptr;  // where this session's signals arrive
  GDBusConnection* bus_ = nullptr;
  std::string remotePath_;
  std::string castPath_;
  std::string streamPath_;
  unsigned streamSignal_ = 0;
  unsigned closedSignal_ = 0;
  std::uint32_t node_ = 0;
  bool gotNode_ = false;
  std::atomic<bool> closed_{false};
};

// Whether mutter's remote-desktop service is on the bus.
bool mutterRemoteDesktopOffered(const std::string& busAddress = {});

}  // namespace orvalis
