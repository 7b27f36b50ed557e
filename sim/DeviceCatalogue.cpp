/*
 * Decides which class of card a device identifier gets. One compile-time table gives each listed
 * identifier a kind and a group count; LookUpDevice searches it, KnownDevices lists it, and
 * MakeCard builds the object the lookup calls for. A setup that describes a real device bypasses
 * the table.
 */
#include "DeviceCatalogue.h"

#include "Control.h"
#include "CosCard.h"
#include "GenericCard.h"
#include "WatchdogCard.h"
#include "hw/RealCard.h"

#include <array>

namespace sim {
namespace {

struct Entry
{
    uint32_t deviceId;
    DeviceInfo info;
};

constexpr DeviceInfo Cos(int groups)
{
    return {CardKind::ChangeOfState, groups};
}
constexpr DeviceInfo kWatchdog{CardKind::Watchdog, 0};

// The array's size follows from its entries, so a new line reaches both the lookup and the
// listing. Keep identifiers unique: the search stops at the first match.
constexpr std::array kCatalogue{
    Entry{0x4A10, Cos(1)},    Entry{0x4A13, Cos(1)},    Entry{0x4A14, Cos(1)},
    Entry{0x4A16, Cos(1)},    Entry{0x4A17, Cos(1)},    Entry{0x5B10, Cos(1)},
    Entry{0x9C21, Cos(1)},    Entry{0x4A20, Cos(2)},    Entry{0x4A21, Cos(2)},
    Entry{0x6D07, Cos(2)},    Entry{0x9C14, Cos(2)},    Entry{0x4A2A, Cos(3)},
    Entry{0x4A31, Cos(4)},    Entry{0x4A39, Cos(5)},    Entry{0x3D80, kWatchdog},
    Entry{0x3E80, kWatchdog}, Entry{0x3F80, kWatchdog}, Entry{0x3F81, kWatchdog},
};

} // namespace

DeviceInfo LookUpDevice(uint32_t deviceId)
{
    for (const Entry &entry : kCatalogue) {
        if (entry.deviceId == deviceId) {
            return entry.info;
        }
    }
    // An unlisted identifier is no error: the default DeviceInfo is Generic with 0 groups.
    return {};
}

std::vector<KnownDevice> KnownDevices()
{
    std::vector<KnownDevice> known;
    for (const Entry &entry : kCatalogue) {
        known.push_back({entry.deviceId, entry.info.groups, entry.info.kind == CardKind::Watchdog});
    }
    return known;
}

std::unique_ptr<Card> MakeCard(const CardSetup &setup)
{
    // Tested before the lookup, so a real device whose identifier is in the table still does not
    // become a simulated card.
    if (setup.real != nullptr) {
        return hw::MakeRealCard(setup);
    }
    const DeviceInfo info = LookUpDevice(setup.deviceId);
    switch (info.kind) {
    case CardKind::ChangeOfState:
        return std::make_unique<CosCard>(setup, info.groups);
    case CardKind::Watchdog:
        return std::make_unique<WatchdogCard>(setup);
    // No table entry has the kind Real; it is named so that the switch covers the whole enum, and
    // it would fall to the generic card.
    case CardKind::Generic:
    case CardKind::Real:
        break;
    }
    return std::make_unique<GenericCard>(setup);
}

} // namespace sim
