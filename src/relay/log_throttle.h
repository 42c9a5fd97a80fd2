#pragma once
// Bounds the log lines of events that a client can cause at will for the
// price of a TCP handshake (connections refused by the bounds, shed, or ended
// before their request): in each period the first event of a kind is logged
// as it comes and the rest are only counted, and one summary line with the
// counts per kind follows at the end of the period. A flood then costs a few
// lines a minute however fast it comes.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvalis::relay {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultPeriod{60};

  explicit LogThrottle(std::chrono::milliseconds period = kDefaultPeriod) : period_(period) {}

  // Whether an event of `kind` at `now` gets its own line; counted when not.
  bool single(std::string_view kind, Clock::time_point now);
  // The summary line once the period of the counted events is over, and a
  // fresh period; nothing before then or when nothing was counted.
  std::optional<std::string> summary(Clock::time_point now);
  // Whether a period is under way (an event came since the last summary).
  bool active() const { return start_.has_value(); }

 private:
  std::chrono::milliseconds period_;
  std::optional<Clock::time_point> start_;  // of the period under way
  std::set<std::string, std::less<>> logged_;                // kinds with their own line in this period
  std::map<std::string, std::size_t, std::less<>> counted_;  // events of each kind without one
};

}  // namespace orvalis::relay
