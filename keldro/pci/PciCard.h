// A PCI card through vfio-pci or uio_pci_generic, whichever it is bound to.
// The device is opened at the first register access or wait, its
// interrupts armed with it.
#pragma once

#include "PciCardSetup.h"
#include "PciDevice.h"
#include "PciInterrupts.h"
#include "keldro/Card.h"

#include <memory>
#include <optional>

namespace keldro::pci {

class PciCard : public Card
{
public:
    PciCard(const CardSetup &card, const PciCardSetup &setup);
    // A wait still blocked (a caller's mistake) fails rather than waits for ever.
    ~PciCard() override;

    // Identity and name from the device where the bank file gives none.
    std::optional<CardInfo> Query() override;
    bool HoldsAddress(uint32_t address) override;
    // The port edition's registers are offsets in the ports region; the
    // BAR edition's BAR numbers 1 to 3 stand for the regions the bank file
    // gives them. Outside a region: all ones, nothing written, a journal note.
    uint32_t Read(Bar bar, uint32_t offset, Width width) override;
    bool Write(Bar bar, uint32_t offset, Width width, uint32_t value) override;
    std::shared_ptr<InterruptWaits> Waits() const override { return waits_; }
    bool Abort() override { return waits_->Abort(); }
    bool OnThisMachine() const override { return true; }

private:
    PciCard(const CardSetup &card, const PciCardSetup &setup, std::shared_ptr<PciDevice> device);

    // The base, from the bank file or the card's first I/O BAR.
    std::optional<uint32_t> Base(std::string &error);
    // The region an access names; nothing for BAR numbers other than 1 to 3.
    std::optional<Region> RegionOf(Bar bar) const;

    std::shared_ptr<PciDevice> device_;
    std::shared_ptr<const PciCardSetup> setup_;
    std::shared_ptr<PciInterrupts> waits_;
};

// Register access on a region, shared by the card and its interrupt
// service. Outside the region: all ones, nothing written, a journal note;
// a device that cannot be reached: the same, with the fault reported.
std::optional<uint32_t> ReadRegion(PciDevice &device, const Region &region, uint32_t offset,
                                   unsigned bytes);
bool WriteRegion(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                 uint32_t value);

} // namespace keldro::pci
