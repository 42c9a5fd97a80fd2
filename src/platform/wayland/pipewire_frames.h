#pragma once
// The frames of a PipeWire video node, received by a PipeWire stream of our
// own. The compositor hands over shared-memory buffers; each is mapped once,
// when the stream adds it, and a frame is read where it lies, without a copy.
// The stream's thread only keeps the newest buffer aside and gives older ones
// back: nothing else runs per frame until the frame is taken.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvalis {

struct PipeWireFramesOptions {
  std::uint32_t node = 0;
  // The PipeWire daemon's socket; empty: the one of this login
  // ($PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR, then pipewire-0).
  std::string socket;
  // A connection to the daemon already open (a desktop portal hands one
  // over), used instead of the socket; open() takes it over, failing or not.
  int remote = -1;
};

class PipeWireFrames {
 public:
  static Result<std::unique_ptr<PipeWireFrames>> open(const PipeWireFramesOptions& options);
  ~PipeWireFrames();
  PipeWireFrames(const PipeWireFrames&) = delete;
  PipeWireFrames& operator=(const PipeWireFrames&) = delete;

  // Waits up to `within` for the first frame; false when none came or the
  // stream failed.
  bool waitFirst(std::chrono::milliseconds within);
  // Whether a frame newer than the one taken last has come.
  bool fresh();
  // The size of the newest frame (0 × 0 before the first).
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  // The newest frame as blue, green, red, unused bytes, rows packed; valid
  // until the next call. Empty when the stream failed.
  std::span<const std::uint8_t> take();
  // Whether the stream reported an error (the node went away).
  bool failed();

  struct Stream;  // the PipeWire side, shared with its thread

 private:
  PipeWireFrames() = default;

  std::unique_ptr<Stream> stream_;
  std::int64_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> packed_;  // rows without their padding, when they have some
};

}  // namespace orvalis
