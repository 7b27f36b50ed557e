/*
 * Holds what the real cards share: the interrupt waits, which are retired when the card goes, the
 * wording of out-of-region notes, and the choice of card class for a setup.
 */
#include "RealCard.h"

#include "PciCard.h"
#include "RealCardSetup.h"
#include "Report.h"
#include "WatchdogDeviceCard.h"

#include <cstdio>

namespace hw {

RealCard::RealCard(const sim::CardSetup &setup, std::shared_ptr<UioInterrupts> waits)
    : sim::Card(setup, sim::CardKind::Real, 0), waits_(std::move(waits))
{
}

RealCard::~RealCard()
{
    // A wait still blocked (a caller's mistake) fails rather than waits for ever.
    waits_->Retire();
}

void RealCard::NoteOutOfRegion(const std::string &device, const std::string &region,
                               uint32_t offset, sim::Width width, bool write) const
{
    char text[160];
    std::snprintf(text, sizeof text, "%s: %s of %u bytes at 0x%X is outside %s", device.c_str(),
                  write ? "write" : "read", static_cast<unsigned>(width),
                  static_cast<unsigned>(offset), region.c_str());
    Note("OutOfRegion", text);
}

// setup.real must be set, since it is read without a check. Any type other than Watchdog gives a
// PciCard, so a new type needs its own branch here.
std::unique_ptr<sim::Card> MakeRealCard(const sim::CardSetup &setup)
{
    if (setup.real->type == RealCardSetup::Type::Watchdog) {
        return std::make_unique<WatchdogDeviceCard>(setup);
    }
    return std::make_unique<PciCard>(setup);
}

} // namespace hw
