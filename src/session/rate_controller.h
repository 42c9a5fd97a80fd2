#pragma once
// The video's target bit rate and frame rate, following the path: the
// viewer's receiver reports (loss, round-trip time) lower the rate when the
// path is congested and let it climb back while it is clear. At low rates the
// frame rate falls first, so that each frame keeps enough bits to stay sharp.
// Pure logic: time comes in with each report.
#include <algorithm>
#include <cstdint>

#include "link/session_clock.h"
#include "link/video_track.h"

// The build may lower or raise the ceiling (ORVALIS_VIDEO_CEILING_BITRATE).
#ifndef ORVALIS_VIDEO_CEILING_BITRATE
#define ORVALIS_VIDEO_CEILING_BITRATE 8000000
#endif

namespace orvalis {

inline constexpr std::int64_t kVideoCeilingBitrate = ORVALIS_VIDEO_CEILING_BITRATE;
static_assert(kVideoCeilingBitrate >= 300'000, "the video ceiling lies below the floor");

struct RateLimits {
  std::int64_t start = std::min<std::int64_t>(4'000'000, kVideoCeilingBitrate);
  std::int64_t floor = 300'000;
  std::int64_t ceiling = kVideoCeilingBitrate;
  int maxFps = 30;
  int minFps = 10;
};

struct RateTarget {
  std::int64_t bitsPerSecond = 0;
  int framesPerSecond = 0;
  bool operator==(const RateTarget&) const = default;
};

class RateController {
 public:
  using TimePoint = SessionClock::time_point;
  using Duration = TimePoint::duration;

  // Loss above this fraction of packets in a report's interval is congestion.
  static constexpr double kHighLoss = 0.10;
  // Loss below this lets the rate climb.
  static constexpr double kLowLoss = 0.02;
  // A round trip this much above the least one seen means queues are filling.
  static constexpr Duration kQueueDelay = std::chrono::milliseconds(100);
  // After a cut, how long the rate holds before it may climb again.
  static constexpr Duration kHoldAfterCut = std::chrono::seconds(2);
  // Cuts come at most this often, so that one burst is not counted twice.
  static constexpr Duration kCutSpacing = std::chrono::milliseconds(500);
  // The rate climbs by this factor at most once per second.
  static constexpr double kClimb = 1.08;
  static constexpr Duration kClimbSpacing = std::chrono::seconds(1);
  // The cut when delay grows without loss.
  static constexpr double kDelayCut = 0.85;
  // Bits each frame should have at least before the frame rate is lowered.
  static constexpr std::int64_t kMinBitsPerFrame = 40'000;

  explicit RateController(TimePoint start, RateLimits limits = RateLimits{});

  // One receiver report, seen at `now`; returns the new target.
  RateTarget onFeedback(TimePoint now, const VideoFeedback& feedback);
  RateTarget target() const;

 private:
  RateLimits limits_;
  double rate_;
  double minRttMs_ = 0;
  TimePoint lastCut_;
  TimePoint lastClimb_;
  bool cut_ = false;
};

}  // namespace orvalis
