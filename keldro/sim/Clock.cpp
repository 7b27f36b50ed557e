/*
 * Gives the time from the host's steady clock or, while the manual clock is on, from a stored
 * count of nanoseconds that moves only on demand.
 */
#include "Clock.h"

#include <atomic>
#include <cstdint>

namespace keldro::sim {
namespace {

struct ManualClock
{
    std::atomic<bool> on{false};
    std::atomic<int64_t> nanoseconds{0}; // since the steady clock's epoch
};

ManualClock &Manual()
{
    static ManualClock clock;
    return clock;
}

} // namespace

SimTime Now()
{
    if (!Manual().on.load()) {
        return SimClock::now();
    }
    return SimTime(std::chrono::duration_cast<SimClock::duration>(
        std::chrono::nanoseconds(Manual().nanoseconds.load())));
}

bool ManualClockInUse()
{
    return Manual().on.load();
}

void SetManualClock(bool on)
{
    ManualClock &clock = Manual();
    if (on && !clock.on.load()) {
        // Set before on, so that a reader who finds the clock on does not get the initial 0.
        // Switching on twice keeps the time.
        clock.nanoseconds.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(SimClock::now().time_since_epoch())
                .count());
    }
    clock.on.store(on);
}

void MoveManualClock(std::chrono::nanoseconds by)
{
    if (Manual().on.load()) {
        Manual().nanoseconds.fetch_add(by.count());
    }
}

} // namespace keldro::sim
