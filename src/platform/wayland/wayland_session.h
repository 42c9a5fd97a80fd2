#pragma once
// What the Wayland screen and input share: one mutter session and the frames
// of its screencast, opened on first use and opened again after mutter ended
// them. The screen opens it (from the frame thread); the input only uses what
// is open.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wayland/mutter_session.h"
#include "platform/wayland/pipewire_frames.h"

namespace orvalis {

struct WaylandOptions {
  std::string busAddress;       // empty: the session bus of this login
  std::string pipewireSocket;   // empty: the PipeWire daemon of this login
  // How long the first frame of a new session may take before the capture fails.
  std::chrono::milliseconds firstFrameWait{10'000};
};

class WaylandSession {
 public:
  explicit WaylandSession(WaylandOptions options);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  // The frames of a live session, opened (or opened again) as needed; null
  // when none can be opened now. For the session's thread, which frames and
  // injects input alike.
  PipeWireFrames* frames();
  // The live session for input, opened as frames() opens it: a viewer's
  // input may come before its first frame. Null when none can be opened.
  std::shared_ptr<MutterSession> input();
  // Ends the session; the next frames() opens a new one.
  void close();
  // How many sessions were opened.
  std::uint64_t opened() const { return opened_; }

 private:
  WaylandOptions options_;
  std::mutex mutex_;  // guards session_ against input()
  std::shared_ptr<MutterSession> session_;
  std::unique_ptr<PipeWireFrames> frames_;
  std::uint64_t opened_ = 0;
};

}  // namespace orvalis
