#include <gtest/gtest.h>

#include <vector>

#include "session/rate_controller.h"

namespace orvalis {
namespace {

using namespace std::chrono_literals;
using TimePoint = RateController::TimePoint;

// One report: when it comes (from the start), what it says, and the target
// it must leave.
struct Step {
  std::chrono::milliseconds at;
  double loss;
  double rttMs;
  std::int64_t bits;
  int fps;
};

struct RateCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(RateController, FollowsLossAndDelayWithinItsLimits) {
  const TimePoint start{} ;
  const RateCase cases[] = {
      {"starts at 4 Mbit/s and 30 fps", {}},
      {"a clear path climbs 8% a second, not faster",
       {{1s, 0, 40, 4'320'000, 30}, {1500ms, 0, 40, 4'320'000, 30}, {2s, 0, 40, 4'665'600, 30}}},
      {"loss between 2% and 10% holds the rate",
       {{1s, 0.05, 40, 4'000'000, 30}, {2s, 0.09, 40, 4'000'000, 30}}},
      {"heavy loss cuts by half the fraction lost",
       {{1s, 0.2, 40, 3'600'000, 30}, {2s, 0.5, 40, 2'700'000, 30}}},
      {"cuts come at most every 500 ms",
       {{1s, 0.5, 40, 3'000'000, 30}, {1200ms, 0.5, 40, 3'000'000, 30}, {1500ms, 0.5, 40, 2'250'000, 30}}},
      {"after a cut the rate holds 2 s before it climbs",
       {{1s, 0.2, 40, 3'600'000, 30}, {2s, 0, 40, 3'600'000, 30}, {2900ms, 0, 40, 3'600'000, 30},
        {3s, 0, 40, 3'888'000, 30}}},
      {"a round trip 100 ms over the least seen cuts by 15% before any loss",
       {{1s, 0, 40, 4'320'000, 30}, {2s, 0, 141, 3'672'000, 30}, {3s, 0, 139, 3'672'000, 30}}},
      {"a path that is slow from the start is no congestion",
       {{1s, 0, 300, 4'320'000, 30}, {2s, 0, 310, 4'665'600, 30}}},
      {"the frame rate falls below 1.2 Mbit/s and the rate stops at the floor",
       {{1s, 0.9, 40, 2'200'000, 30}, {2s, 0.9, 40, 1'210'000, 30}, {3s, 0.9, 40, 665'500, 16},
        {4s, 0.9, 40, 366'025, 10}, {5s, 0.9, 40, 300'000, 10}, {6s, 1.0, 40, 300'000, 10}}},
  };
  for (const auto& c : cases) {
    RateController controller(start);
    EXPECT_EQ(controller.target(), (RateTarget{4'000'000, 30})) << c.name;
    for (const auto& step : c.steps) {
      auto target = controller.onFeedback(start + step.at, {.fractionLost = step.loss, .roundTripMs = step.rttMs});
      EXPECT_EQ(target, (RateTarget{step.bits, step.fps})) << c.name << " at " << step.at.count() << " ms";
    }
  }
}

TEST(RateController, ClimbsNoHigherThanTheCeiling) {
  RateController controller(TimePoint{}, RateLimits{.start = 9'000'000, .ceiling = 10'000'000});
  RateTarget target;
  for (int second = 1; second <= 5; ++second) {
    target = controller.onFeedback(TimePoint{} + std::chrono::seconds(second), {});
  }
  EXPECT_EQ(target, (RateTarget{10'000'000, 30}));
  // A start above the ceiling begins at the ceiling.
  EXPECT_EQ(RateController(TimePoint{}, RateLimits{.start = 50'000'000, .ceiling = 6'000'000}).target().bitsPerSecond,
            6'000'000);
}

}  // namespace
}  // namespace orvalis
