#include "host/alarm.h"

#include <thread>

#include "core/timer.h"

namespace orvalis {

void bootClockAlarm(std::chrono::milliseconds delay, std::function<void()> fn) {
  // Never stopped: the owner decides what is still due when it goes off. The
  // function runs on a thread of its own, since it may wait for a lock and the
  // timer thread must not.
  Timer::after<BootClock>(delay, [fn = std::move(fn)] { std::thread(fn).detach(); }).detach();
}

}  // namespace orvalis
