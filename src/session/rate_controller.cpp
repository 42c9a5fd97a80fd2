#include "session/rate_controller.h"

#include <algorithm>

namespace orvalis {

RateController::RateController(TimePoint start, RateLimits limits)
    : limits_(limits),
      rate_(static_cast<double>(std::clamp(limits.start, limits.floor, limits.ceiling))),
      lastCut_(start),
      lastClimb_(start) {}

RateTarget RateController::onFeedback(TimePoint now, const VideoFeedback& feedback) {
  const double rtt = feedback.roundTripMs;
  if (rtt > 0 && (minRttMs_ == 0 || rtt < minRttMs_)) minRttMs_ = rtt;
  const double queueMs = std::chrono::duration<double, std::milli>(kQueueDelay).count();
  const bool lossy = feedback.fractionLost > kHighLoss;
  const bool delayed = rtt > 0 && minRttMs_ > 0 && rtt - minRttMs_ > queueMs;

  if (lossy || delayed) {
    if (!cut_ || now - lastCut_ >= kCutSpacing) {
      // Loss cuts in proportion to what was lost, as a loss-based sender does;
      // growing delay alone cuts by a fixed step before the loss begins.
      rate_ *= lossy ? 1.0 - 0.5 * feedback.fractionLost : kDelayCut;
      lastCut_ = now;
      cut_ = true;
    }
  } else if (feedback.fractionLost < kLowLoss) {
    if ((!cut_ || now - lastCut_ >= kHoldAfterCut) && now - lastClimb_ >= kClimbSpacing) {
      rate_ *= kClimb;
      lastClimb_ = now;
    }
  }
  rate_ = std::clamp(rate_, static_cast<double>(limits_.floor), static_cast<double>(limits_.ceiling));
  return target();
}

RateTarget RateController::target() const {
  const auto bits = static_cast<std::int64_t>(rate_);
  const auto fps = static_cast<int>(std::clamp<std::int64_t>(bits / kMinBitsPerFrame, limits_.minFps, limits_.maxFps));
  return {.bitsPerSecond = bits, .framesPerSecond = fps};
}

}  // namespace orvalis
