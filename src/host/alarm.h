#pragma once
// Alarms of the pairing invitations: each runs a function once, a given time
// from now, on a thread of its own.
#include <chrono>
#include <functional>

namespace orvalis {

using Alarm = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Counts on the clock that goes on while the machine sleeps, so that a phrase
// shown before a laptop is closed is not valid for longer than its life in
// real time.
void bootClockAlarm(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace orvalis
