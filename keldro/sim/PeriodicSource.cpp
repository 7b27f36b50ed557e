#include "PeriodicSource.h"

#include "keldro/AltStack.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace keldro::sim {
namespace {

// Seconds. The thread wakes at most once a millisecond and raises all that
// are due; a long sleep is cut short only to stay within the clock's range.
constexpr double kFinestTick = 0.001;
constexpr double kLongestSleep = 3600.0;

// How many interrupts are due after elapsed seconds at rate, without
// overflowing whatever the rate.
uint64_t DueCount(double elapsedSeconds, double rate)
{
    const double due = std::floor(elapsedSeconds * rate);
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
    // Under our lock, so the thread raises with either the old generation,
    // which the line now drops, or this one.
    generation_ = line_->NextRateGeneration();
    if (rate_ > 0.0 && !thread_.joinable()) {
        thread_ = std::thread([this] { Run(); });
    }
    changed_.notify_all();
    return true;
}

double PeriodicSource::Rate() const
{
    const std::lock_guard lock(mutex_);
    return rate_;
}

void PeriodicSource::Stop()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PeriodicSource::Run()
{
    const AltStack altStack; // the watchdogs' magic close runs here too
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
            const uint64_t generation = generation_;
            raised_ = due;
            // Raised without this lock, so a wait's wake-up never holds up
            // SetRate; a rate set meanwhile makes the line drop the batch.
            lock.unlock();
            line_->RaiseDue(count, generation);
            lock.lock();
            continue;
        }
        // Clamped, so a tiny rate cannot overflow the clock's duration.
        const double toNext = static_cast<double>(raised_ + 1) / rate_ - elapsed.count();
        const double sleep = std::clamp(toNext, kFinestTick, kLongestSleep);
        changed_.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(sleep)));
    }
}

} // namespace keldro::sim
