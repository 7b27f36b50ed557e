// One card's interrupt line as the driver sees it: a latch of raised
// interrupts and at most one pending wait call.
#pragma once

#include "keldro/InterruptWaits.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace keldro::sim {

// Every member is thread-safe. The line has its own lock, so a wait blocks
// without holding the bank's, and the periodic source raises without it.
// Lock order: the bank's lock, then the line's; never the other way.
//
// Owned through a shared_ptr: a wait call holds the line for as long as it
// blocks, so replacing the card cannot pull the line from under it.
class InterruptLine : public InterruptWaits
{
public:
    enum class AbortResult { Aborted, NothingPending, Refused };

    InterruptLine();
    InterruptLine(const InterruptLine &) = delete;
    InterruptLine &operator=(const InterruptLine &) = delete;

    // One wait call. Returns at once with EBUSY while another call is
    // pending, with an injected fault, with a latched interrupt or in a
    // storm; otherwise blocks (no CPU) until something ends it.
    WaitResult Wait(uint32_t groups) override;

    // Hands one interrupt to the pending wait, if any, and latches the rest.
    void Raise(uint64_t count);
    // The periodic source's side. Each rate it is set to takes a new
    // generation, and a batch raised under an older one is dropped here,
    // under this line's lock: once a new rate is set, nothing that fell due
    // under the old one lands.
    uint64_t NextRateGeneration();
    void RaiseDue(uint64_t count, uint64_t generation);
    // The inputs later interrupts carry; with raise, also raises one that
    // carries exactly these.
    void SetInputs(const CosInputs &inputs, bool raise);

    // Ends the pending wait with ECANCELED. Nothing is remembered when no
    // wait is pending: a later wait blocks as usual.
    AbortResult Abort();
    void SetAbortRefused(bool refused);
    void SetStorm(bool on);
    // Fails the pending wait with error, or the next wait if none is pending.
    void InjectFault(uint32_t error);
    // The card is gone: a pending wait fails with ENODEV, and so does every
    // later one. Blocking in a card that is replaced is a test's mistake,
    // told on stderr.
    void Retire();

    bool WaitPending() const override;
    uint64_t Delivered() const override;
    uint64_t Latched() const;

private:
    struct Waiter
    {
        std::optional<WaitResult> result;
    };

    // Callers hold mutex_.
    void RaiseLocked(uint64_t count);
    WaitResult Deliver();
    void End(const WaitResult &result);

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    Waiter *pending_ = nullptr; // on the blocked caller's stack
    uint64_t latched_ = 0;
    uint64_t delivered_ = 0;
    uint64_t rateGeneration_ = 0;
    std::optional<uint32_t> fault_;
    bool storm_ = false;
    bool abortRefused_ = false;
    bool retired_ = false;
    CosInputs inputs_;
};

} // namespace keldro::sim
