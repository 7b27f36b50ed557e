// The time the simulated cards run on: the host's steady clock, or a manual
// clock that stands still until a test moves it. Thread-safe, never blocks,
// so a card may read it while holding the bank's lock.
#pragma once

#include <chrono>

namespace keldro::sim {

using SimClock = std::chrono::steady_clock;
using SimTime = SimClock::time_point;

SimTime Now();
bool ManualClockInUse();

// Switching the manual clock on starts it from the present, so a watchdog
// already counting carries on from where it stands.
void SetManualClock(bool on);
// Moves the manual clock only; ignored while the host's clock is in use.
void MoveManualClock(std::chrono::nanoseconds by);

} // namespace keldro::sim
