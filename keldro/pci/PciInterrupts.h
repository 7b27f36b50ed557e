// A real card's interrupt waits: one pending wait at a time, blocked in
// poll on the card's interrupt source (DevicePath::TakeInterrupts) and an
// eventfd that AbortRequest signals. Every interrupt the kernel counts gives
// one successful wait.
#pragma once

#include "DevicePath.h"
#include "keldro/Descriptor.h"
#include "keldro/InterruptWaits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

namespace keldro::pci {

class PciInterrupts : public InterruptWaits
{
public:
    // Opens the card's interrupts: a source, or nothing with error set.
    using Open = std::function<std::unique_ptr<InterruptSource>(std::string &error)>;
    // What the card does around a wait, outside the wait's lock; errors it
    // meets it reports itself.
    enum class Phase {
        Interrupt, // read the change-of-state samples, acknowledge, unmask
        Backlog,   // an interrupt counted earlier: read the samples only
        Lost,      // the interrupts failed (device gone or unbound): close its files
    };
    // groups: the change-of-state port groups whose inputs the caller wants
    // (none for a generic wait); only their ports are read, since reading a
    // card's register may change its state. False: the interrupt could not
    // be acknowledged and INTx stays masked, so the next wait fails with EIO.
    using Service = std::function<bool(CosInputs &inputs, uint32_t groups, Phase phase)>;

    PciInterrupts(std::string device, Open open, Service service);
    PciInterrupts(const PciInterrupts &) = delete;
    PciInterrupts &operator=(const PciInterrupts &) = delete;

    // The inputs of the first groups change-of-state port groups come with
    // each interrupt.
    WaitResult Wait(uint32_t groups) override;
    // Ends the pending wait with ECANCELED; false when none is pending.
    bool Abort();
    // The card is gone: a pending wait and every later one fail with ENODEV.
    void Retire();
    // The device was taken from the library (its driver asks for it back):
    // the interrupts are closed, a pending wait fails with ENODEV, and the
    // next wait opens them anew.
    void Lose();
    bool WaitPending() const override;
    uint64_t Delivered() const override;

private:
    // Callers hold mutex_.
    bool OpenLocked(std::string &error);
    void CloseLocked();

    std::string device_;
    Open open_;
    Service service_;
    mutable std::mutex mutex_;
    Descriptor abortFd_;
    // Touched by the pending wait only while it is pending, otherwise under
    // mutex_ only.
    std::unique_ptr<InterruptSource> source_;
    std::vector<pollfd> polled_; // kept from wait to wait: no allocation per wait
    bool pending_ = false;
    bool aborted_ = false;
    bool retired_ = false;
    bool lost_ = false;           // Lose() came while a wait was pending
    bool unacknowledged_ = false; // an acknowledge failed: the next wait fails
    uint64_t backlog_ = 0;        // counted by the kernel, not yet delivered
    uint64_t delivered_ = 0;
};

} // namespace keldro::pci
