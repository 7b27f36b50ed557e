// A timer that raises interrupts on a line at a steady rate.
#pragma once

#include "InterruptLine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace keldro::sim {

// Runs on a thread of its own, started at the first non-zero rate. The
// thread sleeps on a condition variable between ticks and while the rate is
// 0, and touches only the line and this object, never the bank: so setting
// the rate or destroying the source under the bank's lock cannot deadlock.
// Lock order: the bank's, this source's, then the line's.
//
// Thread-safe. Interrupts are counted from the moment the rate is set, so a
// late tick catches up instead of losing interrupts; the thread wakes at
// most once a millisecond and raises all that are due at once. Setting a
// rate is a barrier: once SetRate returns, no interrupt due under the old
// rate is raised (a batch the thread has taken but not yet raised is
// dropped by the line), so after a rate of 0 the latch stands still.
class PeriodicSource
{
public:
    explicit PeriodicSource(std::shared_ptr<InterruptLine> line);
    ~PeriodicSource();
    PeriodicSource(const PeriodicSource &) = delete;
    PeriodicSource &operator=(const PeriodicSource &) = delete;

    // Interrupts per second, 0 stops. False, and the rate unchanged, for a
    // negative or non-finite rate.
    bool SetRate(double perSecond);
    double Rate() const;
    // Stops for good and joins the thread; later rates are refused.
    void Stop();

private:
    using Clock = std::chrono::steady_clock;

    void Run();

    std::shared_ptr<InterruptLine> line_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    double rate_ = 0.0;
    Clock::time_point start_;
    uint64_t raised_ = 0;     // since start_
    uint64_t generation_ = 0; // the line's, for the rate now set
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace keldro::sim
