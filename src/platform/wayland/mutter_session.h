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
#include "platform/wayland/remote_desktop_session.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace orvalis {

inline const Error kNoSessionBus{"Cannot reach the session bus."};
inline const Error kNoRemoteDesktop{"The compositor offers no remote desktop service."};

struct MutterSessionOptions {
  std::string busAddress;  // empty: the session bus of this login
  // How long to wait for the screencast's PipeWire stream after Start.
  std::chrono::milliseconds streamWait{10'000};
};

class MutterSession final : public RemoteDesktopSession {
 public:
  static Result<std::unique_ptr<MutterSession>> open(const MutterSessionOptions& options);
  ~MutterSession() override;
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  std::uint32_t node() const override { return node_; }
  // Mutter's streams are open to every client of the login's PipeWire daemon.
  int pipeWireRemote() override { return -1; }
  bool closed() override;

  void pointerTo(double x, double y) override;
  void button(std::int32_t evdevCode, bool pressed) override;
  void wheel(std::int32_t steps) override;
  void keysym(std::uint32_t sym, bool pressed) override;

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
