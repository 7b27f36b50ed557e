/*
 * Raises interrupts on a card's line at a steady rate from a thread of its own. SetRate restarts
 * the count from the present moment and starts the thread at the first positive rate; Run compares
 * how many interrupts are due since then with how many it has raised and raises the difference, so
 * late wake-ups lose nothing. The mutex guards the state both share, and Stop is final: later
 * rates are refused.
 */
#include "PeriodicSource.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace sim {
namespace {

// Shortest sleep between rounds; faster rates raise several interrupts at once, about five per
// round at 5000 a second.
constexpr auto kFinestTick = std::chrono::milliseconds(1);

// How many interrupts are due after elapsed seconds at rate, without
// overflowing whatever the rate.
uint64_t DueCount(double elapsedSeconds, double rate)
{
    const double due = std::floor(elapsedSeconds * rate);
    // Half the maximum becomes 2^63 as a double, which still converts back; the full maximum would
    // round up to 2^64 and not fit.
    constexpr auto most = static_cast<double>(std::numeric_limits<uint64_t>::max() / 2);
    return due >= most ? static_cast<uint64_t>(most) : static_cast<uint64_t>(due);
}

} // namespace

PeriodicSource::PeriodicSource(std::shared_ptr<InterruptLine> line) : line_(std::move(line)) {}

PeriodicSource::~PeriodicSource()
{
    Stop();
}

bool PeriodicSource::SetRate(double perSecond)
{
    if (!std::isfinite(perSecond) || perSecond < 0.0) {
        return false;
    }
    const std::lock_guard lock(mutex_);
    if (stopping_) {
        return false;
    }
    rate_ = perSecond;
    start_ = Clock::now();
    raised_ = 0;
    if (rate_ > 0.0 && !thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
    }
    changed_.notify_all();
    return true;
}

void PeriodicSource::Stop()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        // The lock must be released before the join below, since Run needs it to see stopping_ and
        // return.
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PeriodicSource::Run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (rate_ <= 0.0) {
            changed_.wait(lock, [this] { return stopping_ || rate_ > 0.0; });
            continue;
        }
        const Clock::time_point now = Clock::now();
        const std::chrono::duration<double> elapsed = now - start_;
        const uint64_t due = DueCount(elapsed.count(), rate_);
        if (due > raised_) {
            const uint64_t count = due - raised_;
            // Recorded before unlocking, so a SetRate during Raise can reset raised_ to 0 without
            // being overwritten afterwards; the loop then recomputes everything.
            raised_ = due;
            // Raised without this lock: SetRate never waits on the line.
            lock.unlock();
            line_->Raise(count);
            lock.lock();
            continue;
        }
        // Counted from start_, not from the last wake-up, so delays do not add up: at 100 a second
        // with 3 raised, the next is due 40 ms after start_.
        const auto next =
            start_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(static_cast<double>(raised_ + 1) / rate_));
        changed_.wait_until(lock, std::max(next, now + kFinestTick));
    }
}

} // namespace sim
