// A real card's interrupt waits: one pending wait at a time, blocked in
// poll on the device's /dev/uioN and an eventfd that AbortRequest signals.
// Every interrupt the kernel counts gives one successful wait.
#pragma once

#include "keldro/Descriptor.h"
#include "keldro/InterruptWaits.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace keldro::pci {

class UioInterrupts : public InterruptWaits
{
public:
    // Opens the interrupt node: a path, or nothing with error set.
    using Locate = std::function<std::optional<std::string>(std::string &error)>;
    // What the card does around a wait, outside the wait's lock; errors it
    // meets it reports itself.
    enum class Phase {
        Opened,    // the node was just opened: unmask INTx
        Interrupt, // read the change-of-state samples, acknowledge, unmask
        Backlog,   // an interrupt counted earlier: read the samples only
        Lost,      // the node failed (device gone or unbound): close its files
    };
    // groups: the change-of-state port groups whose inputs the caller wants
    // (none for a generic wait); only their ports are read, since reading a
    // card's register may change its state. False: the interrupt could not
    // be acknowledged and INTx stays masked, so the next wait fails with EIO.
    using Service = std::function<bool(CosInputs &inputs, uint32_t groups, Phase phase)>;

    // Without a locate function the card has no interrupts: a wait blocks
    // until it is aborted.
    UioInterrupts(std::string device, Locate locate, Service service);
    UioInterrupts(const UioInterrupts &) = delete;
    UioInterrupts &operator=(const UioInterrupts &) = delete;

    // The inputs of the first groups change-of-state port groups come with
    // each interrupt.
    WaitResult Wait(uint32_t groups) override;
    // Ends the pending wait with ECANCELED; false when none is pending.
    bool Abort();
    // The card is gone: a pending wait and every later one fail with ENODEV.
    void Retire();
    bool WaitPending() const override;
    uint64_t Delivered() const override;

private:
    // Callers hold mutex_.
    bool OpenLocked(std::string &error);

    std::string device_;
    Locate locate_;
    Service service_;
    mutable std::mutex mutex_;
    Descriptor abortFd_;
    Descriptor nodeFd_;
    bool pending_ = false;
    bool aborted_ = false;
    bool retired_ = false;
    uint32_t lastCount_ = 0;
    bool counted_ = false;        // lastCount_ holds a count read from the node
    bool unacknowledged_ = false; // an acknowledge failed: the next wait fails
    uint64_t backlog_ = 0;        // counted by the kernel, not yet delivered
    uint64_t delivered_ = 0;
};

} // namespace keldro::pci
