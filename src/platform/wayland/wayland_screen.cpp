#include "platform/wayland/wayland_screen.h"

#include <utility>

#include "desktop/frame.h"

namespace orvalis {

WaylandScreen::WaylandScreen(std::shared_ptr<WaylandSession> session) : session_(std::move(session)) {}

Result<ScreenSize> WaylandScreen::size() {
  PipeWireFrames* frames = session_->frames();
  if (session_->opened() != stream_) captured_ = false;  // a new stream: nothing known of it
  stream_ = session_->opened();
  frames_ = frames;
  if (frames == nullptr) return fail(kCaptureError);
  frames->fresh();
  return ScreenSize{frames->width(), frames->height()};
}

void WaylandScreen::idle() {
  frames_ = nullptr;
  captured_ = false;
  session_->idle();
}

bool WaylandScreen::unchanged() { return captured_ && frames_ != nullptr && !frames_->fresh(); }

Result<std::span<const std::uint8_t>> WaylandScreen::capture(std::int64_t w, std::int64_t h) {
  captured_ = false;
  if (frames_ == nullptr || !screenSizeSupported(w, h)) return fail(kCaptureError);
  ++captures_;
  const auto pixels = frames_->take();
  if (frames_->width() != w || frames_->height() != h ||
      pixels.size() != static_cast<std::size_t>(4 * w * h))
    return fail(kCaptureError);
  captured_ = true;
  return pixels;
}

}  // namespace orvalis
