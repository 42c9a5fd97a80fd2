#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <vector>

#include "path_link.h"

namespace orvalis::path {
namespace {

using namespace std::chrono_literals;
using Clock = PathLink::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1000s;

// A random source that returns the given values in turn, and fails the test
// when asked for more.
PathLink::Random scripted(std::vector<double> values) {
  return [values = std::move(values), next = std::size_t{0}]() mutable {
    EXPECT_LT(next, values.size()) << "the path drew more random numbers than expected";
    return next < values.size() ? values[next++] : 0.0;
  };
}

struct Arrival {
  std::chrono::microseconds at;  // after t0
  std::size_t bytes;
};

struct ScheduleCase {
  const char* name;
  PathSettings settings;
  std::vector<double> random;
  std::vector<Arrival> arrivals;
  std::vector<std::optional<std::chrono::microseconds>> leaves;  // after t0; nothing: dropped
};

void PrintTo(const ScheduleCase& c, std::ostream* out) { *out << c.name; }

class PathSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(PathSchedule, LeavesWhenTheSettingsSay) {
  const ScheduleCase& c = GetParam();
  PathLink link(c.settings, scripted(c.random));
  ASSERT_EQ(c.arrivals.size(), c.leaves.size());
  for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
    const Verdict v = link.admit(t0 + c.arrivals[i].at, c.arrivals[i].bytes);
    if (c.leaves[i]) {
      ASSERT_EQ(v.fate, Fate::delivered) << "datagram " << i;
      EXPECT_EQ(v.leaves - t0, *c.leaves[i]) << "datagram " << i;
    } else {
      EXPECT_NE(v.fate, Fate::delivered) << "datagram " << i;
    }
  }
}

constexpr double k10Mbit = 10e6;  // 1250 bytes take 1 ms

INSTANTIATE_TEST_SUITE_P(
    Cases, PathSchedule,
    ::testing::Values(
        ScheduleCase{"nothing_set_passes_at_once", {}, {}, {{0us, 1200}, {5us, 1200}}, {0us, 5us}},
        ScheduleCase{"delay_is_added", {.delay = 20ms}, {}, {{0us, 1200}, {3000us, 100}}, {20000us, 23000us}},
        // Back to back at the rate: each waits for the one before it, then travels.
        ScheduleCase{"rate_serialises_a_burst",
                     {.delay = 5ms, .rate_bits_per_second = k10Mbit},
                     {},
                     {{0us, 1250}, {0us, 1250}, {0us, 2500}, {10000us, 1250}},
                     {6000us, 7000us, 9000us, 16000us}},
        // Three 1250-byte datagrams fit a 3000-byte queue only while the link drains it.
        ScheduleCase{"full_queue_drops_the_tail",
                     {.rate_bits_per_second = k10Mbit, .queue_bytes = 3000},
                     {},
                     {{0us, 1250}, {0us, 1250}, {0us, 1250}, {1000us, 1250}},
                     {1000us, 2000us, std::nullopt, 3000us}},
        ScheduleCase{"loss_drops_below_the_share",
                     {.loss = 0.25},
                     {0.5, 0.2499, 0.25, 0.0, 0.99},
                     {{0us, 100}, {1us, 100}, {2us, 100}, {3us, 100}, {4us, 100}},
                     {0us, std::nullopt, 2us, std::nullopt, 4us}},
        // 0 draws the shortest delay, 0.5 the set one; a later datagram never
        // overtakes an earlier one, and the delay never goes below zero.
        ScheduleCase{"jitter_varies_the_delay_in_order",
                     {.delay = 10ms, .jitter = 4ms},
                     {0.5, 1.0, 0.0, 0.25},
                     {{0us, 100}, {1000us, 100}, {2000us, 100}, {10000us, 100}},
                     {10000us, 15000us, 15000us, 18000us}},
        ScheduleCase{"jitter_beyond_the_delay_stops_at_zero",
                     {.delay = 1ms, .jitter = 3ms},
                     {0.0},
                     {{0us, 100}},
                     {0us}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

TEST(PathLink, SparedDatagramsAreNotLostAndLeaveTheOthersFatesAlone) {
  const PathSettings settings{.loss = 0.5};
  PathLink link(settings, scripted({0.1, 0.1, 0.9}));
  EXPECT_EQ(link.admit(t0, 100, true).fate, Fate::delivered);
  EXPECT_EQ(link.admit(t0, 100).fate, Fate::lost);
  EXPECT_EQ(link.admit(t0, 100).fate, Fate::delivered);
}

TEST(PathLink, CountsWhatBecameOfEachDatagram) {
  PathLink link({.loss = 0.5, .rate_bits_per_second = k10Mbit, .queue_bytes = 2000}, scripted({0.9, 0.9, 0.1}));
  link.admit(t0, 1250);
  link.admit(t0, 1250);  // the queue holds 1250 already
  link.admit(t0, 700);   // lost before the queue
  EXPECT_EQ(link.counts().datagrams, 3u);
  EXPECT_EQ(link.counts().queue_full, 1u);
  EXPECT_EQ(link.counts().lost, 1u);
  EXPECT_EQ(link.counts().bytes_delivered, 1250u);
}

// Over many datagrams the share lost and the rate delivered come out as set:
// the random source is a fixed-seed generator, so this is exact and repeatable.
TEST(PathLink, LongRunMatchesTheSettings) {
  std::uint64_t state = 42;
  auto random = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  PathLink link({.delay = 20ms, .loss = 0.03, .rate_bits_per_second = 50e6, .queue_bytes = 1'000'000}, random);
  Clock::time_point last{};
  for (int i = 0; i < 100'000; ++i) {
    const Verdict v = link.admit(t0 + i * 100us, 1200);  // 96 Mbit/s offered
    if (v.fate == Fate::delivered) last = v.leaves;
  }
  EXPECT_NEAR(static_cast<double>(link.counts().lost) / 100'000, 0.03, 0.003);
  const double seconds = std::chrono::duration<double>(last - t0 - 20ms).count();
  EXPECT_NEAR(static_cast<double>(link.counts().bytes_delivered) * 8 / seconds, 50e6, 0.5e6);
}

}  // namespace
}  // namespace orvalis::path
