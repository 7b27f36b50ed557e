// The waits of a card that raises no interrupts: a wait blocks until it is
// aborted or the card goes.
#pragma once

#include "InterruptWaits.h"

#include <condition_variable>
#include <mutex>

namespace keldro {

class NoInterrupts : public InterruptWaits
{
public:
    // Fails with EBUSY while another wait is pending, ECANCELED once
    // aborted, ENODEV once retired.
    WaitResult Wait(uint32_t groups) override;
    bool WaitPending() const override;
    uint64_t Delivered() const override { return 0; }

    // Ends the pending wait; false when none is pending.
    bool Abort();
    // The card is gone: a pending wait and every later one fail with ENODEV.
    void Retire();

private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool pending_ = false;
    bool aborted_ = false;
    bool retired_ = false;
};

} // namespace keldro
