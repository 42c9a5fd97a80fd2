#pragma once
// The host's end of a send-only video track: pictures in, an encoded stream
// out to the viewer, and the viewer's receiver reports back. The WebRTC stack
// behind it stays in peer_connection.cpp; tests implement it in memory.
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.h"

namespace orvalis {

// The codec name a viewer puts in its hello to ask for video, and the only one
// the host offers.
inline constexpr std::string_view kVideoCodecVp8 = "vp8";

// What the viewer's last receiver report said about the stream.
struct VideoFeedback {
  double fractionLost = 0;  // 0..1, over the interval of the report
  double roundTripMs = 0;   // 0 when the stack has not measured one yet
  std::uint64_t packetsLost = 0;  // cumulative
  std::uint64_t reports = 0;      // how many reports the stack has seen; a new one raises it
};

// The encoder's real-time settings that the session steers.
struct VideoRate {
  std::int64_t bitsPerSecond = 0;
  bool operator==(const VideoRate&) const = default;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // Hands one picture to the encoder: width × height pixels, red, green, blue
  // and an unused byte each, rows top to bottom with stride 4·width. Never
  // waits for the encoder: a picture that finds it busy replaces the one
  // still queued.
  virtual Status push(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) = 0;
  virtual void setRate(const VideoRate& rate) = 0;
  // The viewer's latest receiver report, or nothing before the first.
  virtual std::optional<VideoFeedback> feedback() = 0;
  // Bytes of encoded video sent so far.
  virtual std::uint64_t bytesSent() = 0;
};

}  // namespace orvalis
