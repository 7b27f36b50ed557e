/*
 * Serves a kernel watchdog as a card with eight bytes of ports, whose contents are computed at
 * each read rather than stored. Reads and writes are range-checked first; one that misses is noted
 * and answered with all ones or false. Timeouts go on to the KernelWatchdog member, while
 * interrupt and reset-duration requests are only noted and answered with 0.
 */
#include "KernelWatchdogCard.h"

#include "keldro/Report.h"

#include <string>

namespace keldro::kernelwatchdog {

KernelWatchdogCard::KernelWatchdogCard(const CardSetup &card, const KernelWatchdogSetup &setup)
    : Card(card), nameGiven_(setup.nameGiven), watchdog_(setup)
{
}

KernelWatchdogCard::~KernelWatchdogCard()
{
    // Waits() hands out shared ownership, so a waiter can still hold this object after the card is
    // gone.
    waits_->Retire();
}

std::optional<CardInfo> KernelWatchdogCard::Query()
{
    return CardInfo{deviceId(), base(), nameGiven_ ? name() : watchdog_.DefaultName()};
}

bool KernelWatchdogCard::HoldsAddress(uint32_t address)
{
    // The sum is taken in 64 bits: a base of 0xFFFFFFF8 ends at 0x100000000, which would wrap to 0
    // in 32 bits and match nothing.
    return address >= base() && uint64_t{address} < uint64_t{base()} + kIoSize;
}

void KernelWatchdogCard::NoteNoRegister(Bar bar, uint32_t offset, Width width, bool write) const
{
    const std::string region = bar ? "BAR " + std::to_string(*bar) + " (a watchdog has none)"
                                   : "the watchdog card's 8 bytes";
    NoteOutOfRegion(watchdog_.device(), region, offset, static_cast<unsigned>(width), write);
}

uint32_t KernelWatchdogCard::Read(Bar bar, uint32_t offset, Width width)
{
    const auto bytes = static_cast<uint32_t>(width);
    // The whole access must fit: 4 bytes at offset 4 pass, at offset 5 they do not.
    if (bar || uint64_t{offset} + bytes > kIoSize) {
        NoteNoRegister(bar, offset, width, false);
        return AllOnes(width);
    }
    const uint32_t status = watchdog_.Running(KernelWatchdog::Clock::now()) ? 1 : 0;
    // Little-endian: the status byte lands where offset 4 falls in the access.
    if (offset <= kStatusOffset && kStatusOffset < offset + bytes) {
        // A 4-byte read at offset 2 covers bytes 2 to 5, so the status moves up 16 bits.
        return status << (8 * (kStatusOffset - offset));
    }
    return 0;
}

bool KernelWatchdogCard::Write(Bar bar, uint32_t offset, Width width, uint32_t)
{
    if (bar || uint64_t{offset} + static_cast<uint32_t>(width) > kIoSize) {
        NoteNoRegister(bar, offset, width, true);
        return false;
    }
    return true; // the served registers ignore writes
}

uint32_t KernelWatchdogCard::WatchdogHandleIrq(uint32_t action)
{
    Note("DeviceNote", watchdog_.device() + ": WDGHandleIRQ action " + std::to_string(action) +
                           " not armed: the kernel watchdog interface has no interrupt handling");
    return 0;
}

double KernelWatchdogCard::WatchdogSetTimeout(double milliseconds, double)
{
    return watchdog_.SetTimeout(milliseconds);
}

double KernelWatchdogCard::WatchdogSetResetDuration(double, double)
{
    Note("DeviceNote", watchdog_.device() + ": WDGSetResetDuration not applied: the kernel "
                                            "watchdog interface has no reset duration");
    return 0.0;
}

} // namespace keldro::kernelwatchdog
