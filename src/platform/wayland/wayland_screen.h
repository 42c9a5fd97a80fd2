#pragma once
// The screen of a Wayland desktop, as its compositor streams it: the size is
// the stream's, and a screen is unchanged while no new frame has come (the
// compositor sends one only when something was drawn).
#include <cstdint>
#include <memory>

#include "desktop/screen.h"
#include "platform/wayland/wayland_session.h"

namespace orvalis {

class WaylandScreen final : public Screen {
 public:
  explicit WaylandScreen(std::shared_ptr<WaylandSession> session);

  Result<ScreenSize> size() override;
  Result<std::span<const std::uint8_t>> capture(std::int64_t w, std::int64_t h) override;
  bool unchanged() override;
  // Stops the frames: the compositor stops its read-back of the screen, and
  // mutter's own session ends (GNOME's "screen shared" indicator with it)
  // until the next frame.
  void idle() override;

  // How many frames were taken from the stream.
  std::uint64_t captures() const { return captures_; }

 private:
  std::shared_ptr<WaylandSession> session_;
  PipeWireFrames* frames_ = nullptr;  // of the session's present stream
  std::uint64_t stream_ = 0;          // which of the session's streams that is
  bool captured_ = false;
  std::uint64_t captures_ = 0;
};

}  // namespace orvalis
