#pragma once
// A remote-desktop session through the desktop portals
// (org.freedesktop.portal.RemoteDesktop with a ScreenCast source): the way in
// on Wayland desktops other than GNOME's own services, for KDE Plasma and any
// desktop with an xdg-desktop-portal back end for them. Opening it asks the
// user on the desktop; the desktop shows its dialog until the user approves
// it, refuses it, or the wait for an answer runs out. The session ends when
// the object goes, or when the desktop ends it (the user stops sharing).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/wayland/remote_desktop_session.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GVariant GVariant;

namespace orvalis {

inline const Error kNoPortal{"The desktop offers no remote desktop portal."};
inline const Error kSharingRefused{"Screen sharing was refused on the desktop."};
inline const Error kControlRefused{"Control of the desktop was not allowed on the desktop."};
inline const Error kSharingUnanswered{"Screen sharing was not answered on the desktop."};
inline const Error kSharingStopped{"Stopped while the desktop asked for screen sharing."};

struct PortalSessionOptions {
  std::string busAddress;  // empty: the session bus of this login
  // How long the user has to answer the desktop's dialog.
  std::chrono::milliseconds consentWait{180'000};
  // Readable once the wait is to end early (the host is asked to stop); -1: never.
  int stop = -1;
};

class PortalSession final : public RemoteDesktopSession {
 public:
  static Result<std::unique_ptr<PortalSession>> open(const PortalSessionOptions& options);
  ~PortalSession() override;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  std::uint32_t node() const override { return node_; }
  // The portal's own connection to PipeWire: only it may see the node.
  int pipeWireRemote() override;
  bool closed() override;

  void pointerTo(double x, double y) override;
  void button(std::int32_t evdevCode, bool pressed) override;
  void wheel(std::int32_t steps) override;
  void keysym(std::uint32_t sym, bool pressed) override;

 private:
  PortalSession() = default;
  Status start(const PortalSessionOptions& options);
  // A token that names the next request (its handle_token option).
  std::string nextToken();
  // Calls a portal method whose answer comes through the request object that
  // `token` names, and waits up to `wait` for it; `results` gets the answer's
  // results (owned by the caller) when it is an approval.
  Status request(const char* interface, const char* method, GVariant* args, const std::string& token,
                 std::chrono::milliseconds wait, GVariant** results);
  void notify(const char* method, GVariant* args);
  void stop();

  GMainContext* context_ = nullptr;  // where this session's signals arrive
  GDBusConnection* bus_ = nullptr;
  std::string sender_;  // our unique bus name as request paths spell it
  unsigned tokens_ = 0;
  std::string sessionPath_;
  unsigned closedSignal_ = 0;
  std::uint32_t node_ = 0;
  std::atomic<bool> closed_{false};
  int stop_ = -1;
  bool stopped_ = false;
};

// Which RemoteDesktop portal version the desktop offers with pointer and
// keyboard and a ScreenCast portal that casts a monitor; 0: none.
std::uint32_t remoteDesktopPortalVersion(const std::string& busAddress = {});

}  // namespace orvalis
