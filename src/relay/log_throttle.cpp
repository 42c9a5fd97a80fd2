#include "relay/log_throttle.h"

namespace orvalis::relay {

bool LogThrottle::single(std::string_view kind, Clock::time_point now) {
  if (!start_) start_ = now;
  if (!logged_.contains(kind)) {
    logged_.emplace(kind);
    return true;
  }
  const auto it = counted_.find(kind);
  if (it == counted_.end()) counted_.emplace(kind, 1);
  else ++it->second;
  return false;
}

std::optional<std::string> LogThrottle::summary(Clock::time_point now) {
  if (!start_ || now - *start_ < period_) return std::nullopt;
  std::string line;
  for (const auto& [kind, count] : counted_) line += (line.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *start_).count();
  start_.reset();
  logged_.clear();
  counted_.clear();
  if (line.empty()) return std::nullopt;
  return "in the last " + std::to_string(seconds) + " s, not logged one by one: " + line;
}

}  // namespace orvalis::relay
