/*
 * Decides from a device identifier which class of simulated card to build. One constant table
 * drives it: LookUpDevice scans it, MakeCard picks the class from the kind found, and KnownDevices
 * copies the same entries out for callers. DefaultBank only fills in setups and builds no card
 * itself.
 */
#include "DeviceTable.h"

#include "Control.h"
#include "CosCard.h"
#include "GenericCard.h"
#include "WatchdogCard.h"

#include <array>
#include <utility>

namespace keldro::sim {
namespace {

struct Entry
{
    uint32_t deviceId;
    DeviceInfo info;
};

CardSetup MakeSetup(std::string name, uint32_t deviceId, uint32_t base)
{
    CardSetup card;
    card.name = std::move(name);
    card.deviceId = deviceId;
    card.base = base;
    return card;
}

constexpr DeviceInfo Cos(int groups)
{
    return {CardKind::ChangeOfState, groups};
}
constexpr DeviceInfo kWatchdog{CardKind::Watchdog, 0};

// Keep identifiers unique: LookUpDevice stops at the first match, so a second entry would be
// ignored there yet still listed by KnownDevices.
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
    // An unlisted identifier is no error: DeviceInfo's defaults make it a generic card with 0
    // groups.
    return {};
}

BankSetup DefaultBank()
{
    // One card of every kind; the change-of-state cards span the group counts.
    BankSetup bank;
    // 0x1B40 is not in the catalogue, so MakeCard turns the relay setup into a GenericCard.
    bank.cards = {
        MakeSetup("Sim COS Input, 1 group", 0x4A10, 0x2C0),
        MakeSetup("Sim COS Input, 2 groups", 0x4A20, 0x300),
        MakeSetup("Sim COS Input, 5 groups", 0x4A39, 0x340),
        MakeSetup("Sim Watchdog Timer", 0x3F80, 0x2A0),
        MakeSetup("Sim Relay Output", 0x1B40, 0x380),
    };
    return bank;
}

std::vector<KnownDevice> KnownDevices()
{
    std::vector<KnownDevice> known;
    for (const Entry &entry : kCatalogue) {
        known.push_back({entry.deviceId, entry.info.groups, entry.info.kind == CardKind::Watchdog});
    }
    return known;
}

std::unique_ptr<SimulatedCard> MakeCard(const CardSetup &setup, int32_t index)
{
    const DeviceInfo info = LookUpDevice(setup.deviceId);
    switch (info.kind) {
    case CardKind::ChangeOfState:
        return std::make_unique<CosCard>(setup, info.groups);
    case CardKind::Watchdog:
        // Of the three classes, only the watchdog is also given its place in the bank.
        return std::make_unique<WatchdogCard>(setup, index);
    case CardKind::Generic:
        break;
    }
    return std::make_unique<GenericCard>(setup);
}

} // namespace keldro::sim
