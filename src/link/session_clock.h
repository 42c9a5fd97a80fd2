#pragma once
// The clock a session's ticks and deadlines go by. Sessions run on the steady
// clock; a test hands in a clock of its own, so that what it checks follows
// the test's time and not how fast a busy machine happens to run.
#include <chrono>

#include "core/bytes.h"
#include "core/queue.h"
#include "core/scope.h"

namespace orvalis {

class SessionClock {
 public:
  using time_point = BoundedQueue<Bytes>::Clock::time_point;

  virtual ~SessionClock() = default;
  virtual time_point now() = 0;
  // Waits for the next message of `queue` until `scope` ends or `deadline`
  // passes on this clock; a queued message is taken first, as BoundedQueue does.
  virtual BoundedQueue<Bytes>::Popped pop(BoundedQueue<Bytes>& queue, Scope& scope, time_point deadline) = 0;
};

// The steady clock, shared by every session that is given no other.
SessionClock& steadySessionClock();

}  // namespace orvalis
