#include "path_link.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvalis::path {

PathLink::PathLink(PathSettings settings, Random random) : settings_(settings), random_(std::move(random)) {}

std::chrono::nanoseconds PathLink::transfer_time(std::size_t bytes) const {
  if (settings_.rate_bits_per_second <= 0) return {};
  return std::chrono::nanoseconds(std::llround(static_cast<double>(bytes) * 8e9 / settings_.rate_bits_per_second));
}

std::size_t PathLink::backlog_bytes(Clock::time_point now) const {
  if (settings_.rate_bits_per_second <= 0 || link_free_ <= now) return 0;
  const double seconds = std::chrono::duration<double>(link_free_ - now).count();
  return static_cast<std::size_t>(seconds * settings_.rate_bits_per_second / 8);
}

Verdict PathLink::admit(Clock::time_point now, std::size_t bytes, bool spared) {
  ++counts_.datagrams;
  // The random source is drawn the same number of times whether or not a
  // datagram is spared, so sparing one does not shift the fate of the rest.
  const bool unlucky = settings_.loss > 0 && random_() < settings_.loss;
  if (unlucky && !spared) {
    ++counts_.lost;
    return {Fate::lost, {}};
  }
  if (settings_.queue_bytes > 0 && backlog_bytes(now) + bytes > settings_.queue_bytes) {
    ++counts_.queue_full;
    return {Fate::queue_full, {}};
  }
  const Clock::time_point sent = std::max(now, link_free_) + transfer_time(bytes);
  if (settings_.rate_bits_per_second > 0) link_free_ = sent;

  auto delay = settings_.delay;
  if (settings_.jitter.count() > 0) {
    const double offset = (2 * random_() - 1) * static_cast<double>(settings_.jitter.count());
    delay += std::chrono::nanoseconds(std::llround(offset));
    delay = std::max(delay, std::chrono::nanoseconds{0});
  }
  last_arrival_ = std::max(sent + delay, last_arrival_);
  counts_.bytes_delivered += bytes;
  return {Fate::delivered, last_arrival_};
}

}  // namespace orvalis::path
