#include "link/session_clock.h"

namespace orvalis {
namespace {

class SteadySessionClock final : public SessionClock {
 public:
  time_point now() override { return BoundedQueue<Bytes>::Clock::now(); }
  BoundedQueue<Bytes>::Popped pop(BoundedQueue<Bytes>& queue, Scope& scope, time_point deadline) override {
    return queue.pop(scope, deadline);
  }
};

}  // namespace

SessionClock& steadySessionClock() {
  static SteadySessionClock clock;
  return clock;
}

}  // namespace orvalis
