#include "platform/wayland/wayland_session.h"

#include <utility>

#include "platform/wayland/mutter_session.h"
#include "platform/wayland/portal_session.h"

namespace orvalis {

namespace {

const Error kSharingEnded{"Screen sharing was ended on the desktop."};

}  // namespace

WaylandSession::WaylandSession(WaylandOptions options) : options_(std::move(options)) {}

WaylandSession::~WaylandSession() { close(); }

WaylandRoute WaylandSession::route() {
  if (!route_) route_ = chooseWaylandRoute(options_.busAddress, options_.portalOnly).route;
  return *route_;
}

Result<std::shared_ptr<RemoteDesktopSession>> WaylandSession::openSession(int stop) {
  switch (route()) {
    case WaylandRoute::mutter: {
      auto session = MutterSession::open({.busAddress = options_.busAddress, .streamWait = options_.firstFrameWait});
      if (!session) return fail(session.error());
      return std::shared_ptr<RemoteDesktopSession>(std::move(*session));
    }
    case WaylandRoute::portal: {
      // Asking again would put a dialog in front of a user who said no, or
      // who is not there: once is all.
      if (refused_) return fail(*refused_);
      auto session = PortalSession::open(
          {.busAddress = options_.busAddress, .consentWait = options_.consentWait, .stop = stop});
      if (!session) {
        refused_ = session.error();
        return fail(session.error());
      }
      return std::shared_ptr<RemoteDesktopSession>(std::move(*session));
    }
    case WaylandRoute::none:
      break;
  }
  return fail(kNoRemoteDesktop);
}

Status WaylandSession::prepare(int stop, const std::function<void()>& asking) {
  if (route() != WaylandRoute::portal) return {};
  {
    std::lock_guard lock(mutex_);
    if (session_) return {};
  }
  if (!refused_ && asking) asking();
  auto session = openSession(stop);
  if (!session) return fail(session.error());
  std::lock_guard lock(mutex_);
  session_ = std::move(*session);
  return {};
}

PipeWireFrames* WaylandSession::frames() {
  if (frames_ && session_ && !session_->closed() && !frames_->failed()) return frames_.get();
  frames_.reset();
  if (session_ && (route() == WaylandRoute::mutter || session_->closed())) {
    if (route() == WaylandRoute::portal) refused_ = kSharingEnded;  // the user stopped it on the desktop
    dropSession();
  }
  if (!session_) {
    auto session = openSession();
    if (!session) return nullptr;
    std::lock_guard lock(mutex_);
    session_ = std::move(*session);
  }
  auto frames = PipeWireFrames::open(
      {.node = session_->node(), .socket = options_.pipewireSocket, .remote = session_->pipeWireRemote()});
  if (!frames || !(*frames)->waitFirst(options_.firstFrameWait)) {
    // Mutter's session is cheap to open again; the portal's would ask the user.
    if (route() == WaylandRoute::mutter) dropSession();
    return nullptr;
  }
  ++opened_;
  frames_ = std::move(*frames);
  return frames_.get();
}

std::shared_ptr<RemoteDesktopSession> WaylandSession::input() {
  if (frames() == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  return session_;
}

void WaylandSession::idle() {
  frames_.reset();
  if (route_ == WaylandRoute::mutter) dropSession();
}

void WaylandSession::close() {
  // The stream first, then the session that feeds it.
  frames_.reset();
  dropSession();
}

void WaylandSession::dropSession() {
  std::shared_ptr<RemoteDesktopSession> ending;
  std::lock_guard lock(mutex_);
  ending = std::move(session_);
}

}  // namespace orvalis
