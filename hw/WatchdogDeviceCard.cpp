/*
 * Answers port, BAR and query calls for a kernel watchdog. Port accesses must fit the 8-byte
 * window; a read then builds its value from the watchdog's running state, while a write is
 * accepted and dropped. Accesses that do not fit, and all BAR accesses, are noted and fail, reads
 * with all ones.
 */
#include "WatchdogDeviceCard.h"

#include "RealCardSetup.h"

namespace hw {

WatchdogDeviceCard::WatchdogDeviceCard(const sim::CardSetup &setup)
    : RealCard(setup,
               std::make_shared<UioInterrupts>(setup.real->watchdog.device, nullptr, nullptr)),
      nameGiven_(setup.real->nameGiven), watchdog_(setup.real->watchdog)
{
}

bool WatchdogDeviceCard::Query(uint32_t &deviceId, uint32_t &base, std::string &name)
{
    deviceId = this->deviceId();
    base = this->base();
    name = nameGiven_ ? this->name() : watchdog_.DefaultName();
    return true;
}

uint32_t WatchdogDeviceCard::ReadPort(uint32_t offset, sim::Width width)
{
    const auto bytes = static_cast<uint32_t>(width);
    // Summed in 64 bits, since in 32 bits offset 0xFFFFFFFF plus 4 would wrap to 3 and pass.
    if (uint64_t{offset} + bytes > kIoSize) {
        NoteOutOfRegion(watchdog_.device(), "the watchdog card's 8 bytes", offset, width, false);
        return sim::AllOnes(width);
    }
    const uint32_t status = watchdog_.Running(KernelWatchdog::Clock::now()) ? 1 : 0;
    // Little-endian: the status byte lands where offset 4 falls in the access.
    if (offset <= kStatusOffset && kStatusOffset < offset + bytes) {
        // While running, a 4-byte read at 4 shifts by 0 and gives 1; a 2-byte read at 3 shifts by
        // 8 and gives 0x0100.
        return status << (8 * (kStatusOffset - offset));
    }
    return 0;
}

bool WatchdogDeviceCard::WritePort(uint32_t offset, sim::Width width, uint32_t)
{
    if (uint64_t{offset} + static_cast<uint32_t>(width) > kIoSize) {
        NoteOutOfRegion(watchdog_.device(), "the watchdog card's 8 bytes", offset, width, true);
        return false;
    }
    return true; // the served registers ignore writes
}

uint32_t WatchdogDeviceCard::ReadBar(uint8_t bar, uint32_t offset, sim::Width width)
{
    NoteOutOfRegion(watchdog_.device(), "BAR " + std::to_string(bar) + " (a watchdog has none)",
                    offset, width, false);
    return sim::AllOnes(width);
}

bool WatchdogDeviceCard::WriteBar(uint8_t bar, uint32_t offset, sim::Width width, uint32_t)
{
    NoteOutOfRegion(watchdog_.device(), "BAR " + std::to_string(bar) + " (a watchdog has none)",
                    offset, width, true);
    return false;
}

bool WatchdogDeviceCard::HoldsAddress(uint32_t address)
{
    // Base 0x300 holds 0x300 to 0x307; the 64-bit sum keeps a base near the top from wrapping.
    return address >= base() && uint64_t{address} < uint64_t{base()} + kIoSize;
}

} // namespace hw
