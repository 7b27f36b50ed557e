/*
 * Passes interrupts from whoever raises them to the one thread that may block in Wait. That thread
 * leaves a Waiter on its stack and pending_ points to it; a raise, abort, fault or retirement
 * fills in the result through End and wakes it. With nobody waiting, interrupts are counted in
 * latched_ and later waits use them up one by one. All of this state is guarded by mutex_.
 */
#include "InterruptLine.h"

#include <cerrno>
#include <cstdio>
#include <limits>

namespace keldro::sim {

InterruptLine::InterruptLine()
{
    inputs_.fill(0xFF);
}

// A simulated line carries every group's inputs, whichever the caller asks for.
WaitResult InterruptLine::Wait(uint32_t)
{
    std::unique_lock lock(mutex_);
    if (pending_ != nullptr) {
        return WaitResult::Failed(EBUSY);
    }
    if (retired_) {
        return WaitResult::Failed(ENODEV);
    }
    // Checked before the latch, so a fault fails exactly one wait and the latched interrupts
    // remain for the waits after it.
    if (fault_) {
        const uint32_t error = *fault_;
        fault_.reset();
        return WaitResult::Failed(error);
    }
    if (latched_ > 0) {
        --latched_;
        return Deliver();
    }
    // Storm deliveries leave latched_ alone, and come after it, so real latched interrupts are
    // used up first.
    if (storm_) {
        return Deliver();
    }
    Waiter self;
    pending_ = &self;
    // The predicate keeps a spurious wake-up from returning early, while pending_ still points at
    // self.
    ended_.wait(lock, [&self] { return self.result.has_value(); });
    return *self.result;
}

void InterruptLine::Raise(uint64_t count)
{
    const std::lock_guard lock(mutex_);
    RaiseLocked(count);
}

uint64_t InterruptLine::NextRateGeneration()
{
    const std::lock_guard lock(mutex_);
    return ++rateGeneration_;
}

void InterruptLine::RaiseDue(uint64_t count, uint64_t generation)
{
    const std::lock_guard lock(mutex_);
    // A batch taken under generation 4 is dropped once NextRateGeneration has returned 5.
    if (generation == rateGeneration_) {
        RaiseLocked(count);
    }
}

void InterruptLine::RaiseLocked(uint64_t count)
{
    // Raise(3) with a wait pending delivers one and latches two; a count of 0 must not end the
    // wait.
    if (count > 0 && pending_ != nullptr) {
        End(Deliver());
        --count;
    }
    // Saturates: a flood at the largest rates must not wrap to few.
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    latched_ = count > most - latched_ ? most : latched_ + count;
}

void InterruptLine::SetInputs(const CosInputs &inputs, bool raise)
{
    const std::lock_guard lock(mutex_);
    // Set before Deliver below, which copies inputs_ into the result.
    inputs_ = inputs;
    if (!raise) {
        return;
    }
    if (pending_ != nullptr) {
        End(Deliver());
    } else {
        ++latched_;
    }
}

InterruptLine::AbortResult InterruptLine::Abort()
{
    const std::lock_guard lock(mutex_);
    // Tested before pending_, so a refusing line answers Refused even when idle;
    // SimulatedCard::Abort relies on that to leave the card's handling alone.
    if (abortRefused_) {
        return AbortResult::Refused;
    }
    if (pending_ == nullptr) {
        return AbortResult::NothingPending;
    }
    End(WaitResult::Failed(ECANCELED));
    return AbortResult::Aborted;
}

void InterruptLine::SetAbortRefused(bool refused)
{
    const std::lock_guard lock(mutex_);
    abortRefused_ = refused;
}

void InterruptLine::SetStorm(bool on)
{
    const std::lock_guard lock(mutex_);
    storm_ = on;
    // A blocked wait does not look at storm_ again, so it has to be ended here.
    if (on && pending_ != nullptr) {
        End(Deliver());
    }
}

void InterruptLine::InjectFault(uint32_t error)
{
    const std::lock_guard lock(mutex_);
    if (pending_ != nullptr) {
        End(WaitResult::Failed(error));
    } else {
        // There is one slot: a second fault injected before the next wait replaces the first.
        fault_ = error;
    }
}

void InterruptLine::Retire()
{
    const std::lock_guard lock(mutex_);
    retired_ = true;
    if (pending_ != nullptr) {
        std::fprintf(stderr, "libKELDRO: a card was replaced while a wait call was blocked in "
                             "it; the wait fails with ENODEV (abort waits before UseBank)\n");
        End(WaitResult::Failed(ENODEV));
    }
}

bool InterruptLine::WaitPending() const
{
    const std::lock_guard lock(mutex_);
    return pending_ != nullptr;
}

uint64_t InterruptLine::Delivered() const
{
    const std::lock_guard lock(mutex_);
    return delivered_;
}

uint64_t InterruptLine::Latched() const
{
    const std::lock_guard lock(mutex_);
    return latched_;
}

WaitResult InterruptLine::Deliver()
{
    // Counts only waits that end with an interrupt; failed ones go through End without passing
    // here.
    ++delivered_;
    return {true, 0, inputs_};
}

void InterruptLine::End(const WaitResult &result)
{
    // The waiter leaves only once its result is set, so pending_ is valid
    // here; clearing it lets the next wait in at once.
    pending_->result = result;
    pending_ = nullptr;
    ended_.notify_all();
}

} // namespace keldro::sim
