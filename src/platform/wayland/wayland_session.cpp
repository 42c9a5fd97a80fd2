#include "platform/wayland/wayland_session.h"

#include <utility>

namespace orvalis {

WaylandSession::WaylandSession(WaylandOptions options) : options_(std::move(options)) {}

WaylandSession::~WaylandSession() { close(); }

PipeWireFrames* WaylandSession::frames() {
  if (frames_ && session_ && !session_->closed() && !frames_->failed()) return frames_.get();
  close();
  auto session = MutterSession::open({.busAddress = options_.busAddress, .streamWait = options_.firstFrameWait});
  if (!session) return nullptr;
  auto frames = PipeWireFrames::open({.node = (*session)->node(), .socket = options_.pipewireSocket});
  if (!frames || !(*frames)->waitFirst(options_.firstFrameWait)) return nullptr;
  ++opened_;
  frames_ = std::move(*frames);
  std::lock_guard lock(mutex_);
  session_ = std::move(*session);
  return frames_.get();
}

std::shared_ptr<MutterSession> WaylandSession::input() {
  if (frames() == nullptr) return nullptr;
  std::lock_guard lock(mutex_);
  return session_;
}

void WaylandSession::close() {
  // The stream first, then the session that feeds it.
  frames_.reset();
  std::shared_ptr<MutterSession> ending;
  {
    std::lock_guard lock(mutex_);
    ending = std::move(session_);
  }
}

}  // namespace orvalis
