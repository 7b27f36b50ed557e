// A kernel watchdog served as a watchdog card. Its one register, the
// status byte at base + 4, is served by the library: bit 0 reads 1 while
// the started watchdog has not run out (KernelWatchdog::Running).
#pragma once

#include "KernelWatchdog.h"
#include "KernelWatchdogSetup.h"
#include "keldro/Card.h"
#include "keldro/NoInterrupts.h"

#include <memory>

namespace keldro::kernelwatchdog {

class KernelWatchdogCard : public Card
{
public:
    static constexpr uint32_t kIoSize = 8;
    static constexpr uint32_t kStatusOffset = 4;

    KernelWatchdogCard(const CardSetup &card, const KernelWatchdogSetup &setup);
    // A wait still blocked (a caller's mistake) fails rather than waits for ever.
    ~KernelWatchdogCard() override;

    // The name from sysfs where the bank file gives none.
    std::optional<CardInfo> Query() override;
    bool HoldsAddress(uint32_t address) override;
    // Ports: the 8 bytes of the card; a watchdog has no BARs.
    uint32_t Read(Bar bar, uint32_t offset, Width width) override;
    bool Write(Bar bar, uint32_t offset, Width width, uint32_t value) override;
    // The kernel's watchdogs raise no interrupts: a wait ends only by its
    // abort, and there is no interrupt handling to disarm.
    std::shared_ptr<InterruptWaits> Waits() const override { return waits_; }
    bool Abort() override { return waits_->Abort(); }

    uint32_t WatchdogInit() override { return 1; }
    // Not armed: the kernel's watchdog interface has no interrupt handling.
    uint32_t WatchdogHandleIrq(uint32_t action) override;
    double WatchdogSetTimeout(double milliseconds, double clockMHz) override;
    // Not applied: the kernel's watchdog interface has no reset duration.
    double WatchdogSetResetDuration(double milliseconds, double clockMHz) override;
    uint32_t WatchdogStart() override { return watchdog_.Start() ? 1 : 0; }
    uint32_t WatchdogPet() override { return watchdog_.Pet() ? 1 : 0; }
    uint32_t WatchdogStop() override { return watchdog_.Stop() ? 1 : 0; }
    double WatchdogTemperature() override { return watchdog_.Temperature(); }
    uint32_t WatchdogStatus() override { return watchdog_.Status(); }
    std::optional<double> WatchdogTimeLeft() override
    {
        return watchdog_.TimeLeftMs(KernelWatchdog::Clock::now());
    }

    bool OnThisMachine() const override { return true; }

private:
    void NoteNoRegister(Bar bar, uint32_t offset, Width width, bool write) const;

    bool nameGiven_;
    KernelWatchdog watchdog_;
    std::shared_ptr<NoInterrupts> waits_ = std::make_shared<NoInterrupts>();
};

} // namespace keldro::kernelwatchdog
