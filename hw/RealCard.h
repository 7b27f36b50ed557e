// A card of the bank served by a real device: a PCI card or a kernel
// watchdog. The KELDRO calls reach it through sim::Card::Real().
//
// Called under the bank's lock, except the interrupt waits, which hold
// interrupts() and block without it.
#pragma once

#include "UioInterrupts.h"
#include "sim/Card.h"

#include <cstdint>
#include <memory>
#include <string>

namespace hw {

class KernelWatchdog;

class RealCard : public sim::Card
{
public:
    ~RealCard() override;

    RealCard *Real() override { return this; }

    // QueryCardInfo: false, with the reason reported, when the device
    // cannot tell.
    virtual bool Query(uint32_t &deviceId, uint32_t &base, std::string &name) = 0;

    // The port edition's registers, offsets from the base; all ones and
    // false outside the region, with a journal note.
    virtual uint32_t ReadPort(uint32_t offset, sim::Width width) = 0;
    virtual bool WritePort(uint32_t offset, sim::Width width, uint32_t value) = 0;
    // The BAR edition's registers, BAR numbers 1 to 3.
    virtual uint32_t ReadBar(uint8_t bar, uint32_t offset, sim::Width width) = 0;
    virtual bool WriteBar(uint8_t bar, uint32_t offset, sim::Width width, uint32_t value) = 0;

    // The card's waits, shared so a wait keeps them alive while it blocks.
    std::shared_ptr<UioInterrupts> interruptWaits() const { return waits_; }

    // The kernel watchdog of a watchdog card; nothing for a PCI card.
    virtual KernelWatchdog *watchdog() { return nullptr; }

protected:
    RealCard(const sim::CardSetup &setup, std::shared_ptr<UioInterrupts> waits);

    // A journal note for an access that reaches no register.
    void NoteOutOfRegion(const std::string &device, const std::string &region, uint32_t offset,
                         sim::Width width, bool write) const;

private:
    std::shared_ptr<UioInterrupts> waits_;
};

// Builds the card a bank file entry with a real device describes.
std::unique_ptr<sim::Card> MakeRealCard(const sim::CardSetup &setup);

} // namespace hw
