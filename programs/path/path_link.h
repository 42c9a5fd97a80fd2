#pragma once
// One direction of an emulated network path: what becomes of each datagram
// handed to it. A datagram may be lost at random; otherwise it waits its turn
// at a link of a fixed rate behind a queue of bounded size (dropped when the
// queue is full), then travels for the one-way delay, give or take the jitter.
// Datagrams leave in the order they came: jitter varies the delay but never
// lets a later datagram overtake an earlier one, as on a single real path.
//
// The clock is the caller's (every call names its `now`) and the random source
// is injected, so the schedule is exact and repeatable under test.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace orvalis::path {

struct PathSettings {
  std::chrono::nanoseconds delay{0};   // one-way, added to every datagram
  std::chrono::nanoseconds jitter{0};  // each datagram's delay is delay ± up to this
  double loss = 0;                     // share of datagrams dropped at random, 0..1
  double rate_bits_per_second = 0;     // 0: no rate limit
  std::size_t queue_bytes = 0;         // the most the rate limit holds back; 0: no bound
};

enum class Fate { delivered, lost, queue_full };

struct Verdict {
  Fate fate;
  std::chrono::steady_clock::time_point leaves;  // when delivered: when it reaches the far end
};

struct PathCounts {
  std::uint64_t datagrams = 0, lost = 0, queue_full = 0, bytes_delivered = 0;
};

class PathLink {
 public:
  using Clock = std::chrono::steady_clock;
  using Random = std::function<double()>;  // uniform in [0, 1)

  PathLink(PathSettings settings, Random random);

  // The fate of a datagram of `bytes` that enters the path at `now`; calls
  // come in the order of `now`. `spared` datagrams are never lost at random
  // (the queue may still drop them).
  Verdict admit(Clock::time_point now, std::size_t bytes, bool spared = false);

  const PathCounts& counts() const { return counts_; }
  const PathSettings& settings() const { return settings_; }

 private:
  std::chrono::nanoseconds transfer_time(std::size_t bytes) const;
  std::size_t backlog_bytes(Clock::time_point now) const;

  PathSettings settings_;
  Random random_;
  Clock::time_point link_free_{};    // when the rate-limited link has sent all it holds
  Clock::time_point last_arrival_{};  // when the latest delivered datagram arrives
  PathCounts counts_;
};

}  // namespace orvalis::path
