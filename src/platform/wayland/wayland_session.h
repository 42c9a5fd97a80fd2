#pragma once
// What the Wayland screen and input share: one remote-desktop session of the
// compositor and the frames of its screencast. Through mutter's own service
// the session is opened on first use and ends with each viewer (idle); through
// the portals it is opened once, at start-up or on first use, since the user
// approves each opening on the desktop, and kept for the run: without a viewer
// only its frames stop.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/wayland/pipewire_frames.h"
#include "platform/wayland/remote_desktop_session.h"
#include "platform/wayland/wayland_route.h"

namespace orvalis {

struct WaylandOptions {
  std::string busAddress;       // empty: the session bus of this login
  std::string pipewireSocket;   // empty: the PipeWire daemon of this login
  // How long the first frame of a new session may take before the capture fails.
  std::chrono::milliseconds firstFrameWait{10'000};
  // How long the user has to answer the desktop's dialog on the portal path.
  std::chrono::milliseconds consentWait{180'000};
  // Sets mutter's own service aside: the portals serve even on GNOME.
  bool portalOnly = false;
};

class WaylandSession {
 public:
  explicit WaylandSession(WaylandOptions options);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // Which way serves this desktop, decided on first use.
  WaylandRoute route();
  // On the portal path, opens the session now, before any viewer: the
  // desktop asks its user, and `asking` runs just before it does. Fails when
  // the user refuses or does not answer within consentWait, or when `stop`
  // (-1: none) becomes readable first; then no session is opened, nor asked
  // for again, for the rest of the run.
  Status prepare(int stop, const std::function<void()>& asking);
  // The frames of a live session, opened (or opened again) as needed; null
  // when none can be opened now. For the session's thread, which frames and
  // injects input alike.
  PipeWireFrames* frames();
  // The live session for input, opened as frames() opens it: a viewer's
  // input may come before its first frame. Null when none can be opened.
  std::shared_ptr<RemoteDesktopSession> input();
  // No viewer: the frames stop; mutter's session ends, the portal's stays.
  void idle();
  // Ends the session; the next frames() opens a new one.
  void close();
  // How many streams of frames were opened.
  std::uint64_t opened() const { return opened_; }

 private:
  Result<std::shared_ptr<RemoteDesktopSession>> openSession(int stop = -1);
  void dropSession();

  WaylandOptions options_;
  std::optional<WaylandRoute> route_;
  // The portal's answer when it was no, or its session ended by the desktop.
  std::optional<Error> refused_;
  std::mutex mutex_;  // guards session_ against input()
  std::shared_ptr<RemoteDesktopSession> session_;
  std::unique_ptr<PipeWireFrames> frames_;
  std::uint64_t opened_ = 0;
};

}  // namespace orvalis
