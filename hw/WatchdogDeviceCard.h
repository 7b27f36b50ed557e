// A kernel watchdog served as a watchdog card. Its one register, the
// status byte at base + 4, is served by the library: bit 0 reads 1 while
// the started watchdog has not run out.
#pragma once

#include "KernelWatchdog.h"
#include "RealCard.h"

namespace hw {

class WatchdogDeviceCard : public RealCard
{
public:
    static constexpr uint32_t kIoSize = 8;
    static constexpr uint32_t kStatusOffset = 4;

    explicit WatchdogDeviceCard(const sim::CardSetup &setup);

    bool Query(uint32_t &deviceId, uint32_t &base, std::string &name) override;
    uint32_t ReadPort(uint32_t offset, sim::Width width) override;
    bool WritePort(uint32_t offset, sim::Width width, uint32_t value) override;
    uint32_t ReadBar(uint8_t bar, uint32_t offset, sim::Width width) override;
    bool WriteBar(uint8_t bar, uint32_t offset, sim::Width width, uint32_t value) override;
    bool HoldsAddress(uint32_t address) override;
    KernelWatchdog *watchdog() override { return &watchdog_; }

private:
    bool nameGiven_;
    KernelWatchdog watchdog_;
};

} // namespace hw
