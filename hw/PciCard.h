// A PCI card through sysfs and UIO. Registers are opened at their first
// access, the interrupt node at the first wait.
#pragma once

#include "PciDevice.h"
#include "RealCard.h"
#include "RealCardSetup.h"

#include <memory>
#include <optional>

namespace hw {

class PciCard : public RealCard
{
public:
    explicit PciCard(const sim::CardSetup &setup);

    bool Query(uint32_t &deviceId, uint32_t &base, std::string &name) override;
    uint32_t ReadPort(uint32_t offset, sim::Width width) override;
    bool WritePort(uint32_t offset, sim::Width width, uint32_t value) override;
    uint32_t ReadBar(uint8_t bar, uint32_t offset, sim::Width width) override;
    bool WriteBar(uint8_t bar, uint32_t offset, sim::Width width, uint32_t value) override;
    bool HoldsAddress(uint32_t address) override;

private:
    PciCard(const sim::CardSetup &setup, std::shared_ptr<PciDevice> device);

    // The base, from the bank file or the card's first I/O BAR.
    std::optional<uint32_t> Base(std::string &error);

    std::shared_ptr<PciDevice> device_;
    std::shared_ptr<const RealCardSetup> setup_;
};

// Register access on a region, shared by the card and its interrupt
// service. Outside the region: all ones, nothing written, a journal note;
// a device that cannot be reached: the same, with the fault reported.
std::optional<uint32_t> ReadRegion(PciDevice &device, const Region &region, uint32_t offset,
                                   unsigned bytes);
bool WriteRegion(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                 uint32_t value);

} // namespace hw
