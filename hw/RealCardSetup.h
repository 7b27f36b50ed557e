// What the bank file says about a real card: a PCI device or a kernel
// watchdog. Held by sim::CardSetup::real; docs/real-cards.md has the keys.
#pragma once

#include "PciAddress.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hw {

// A register region of a PCI card: one of its BARs, its first I/O BAR, or none.
struct Region
{
    enum class Kind : uint8_t { None, FirstIo, Bar };
    Kind kind = Kind::None;
    uint8_t bar = 0; // 0 to 5, for Kind::Bar

    bool operator==(const Region &) const = default;
};

// One step of a card's interrupt acknowledge: read a register, write one
// (the value given, or the value read), or both, in that order.
struct AcknowledgeStep
{
    Region region;
    std::optional<uint32_t> read;
    std::optional<uint32_t> write;
    std::optional<uint32_t> value;
    uint8_t bytes = 4; // access width
};

struct PciCardSetup
{
    PciAddress address;
    Region ports{Region::Kind::FirstIo, 0};
    std::array<Region, 3> bars{}; // BAR numbers 1, 2, 3
    bool uio = true;              // interrupts through /dev/uioN, else none
    std::vector<AcknowledgeStep> acknowledge;
    std::optional<Region> cosRegion; // nothing: the ports region
    std::vector<uint32_t> cosPorts;  // A, B, C of each group in turn
};

struct WatchdogCardSetup
{
    std::string device;    // "/dev/watchdogN"
    std::string sysfsName; // "watchdogN"
    bool acceptRestart = false;
};

struct RealCardSetup
{
    enum class Type : uint8_t { Pci, Watchdog };
    Type type = Type::Pci;
    PciCardSetup pci;           // for Type::Pci
    WatchdogCardSetup watchdog; // for Type::Watchdog
    // Which of the card's common keys the bank file gave; the rest the card
    // learns from the system when first used.
    bool nameGiven = false;
    bool deviceIdGiven = false;
    bool baseGiven = false;
    uint32_t line = 0; // of its [[card]] in the bank file, for faults found later
};

// The change-of-state port layout of the simulated cards: group g at 4g,
// 4g + 1, 4g + 2.
std::vector<uint32_t> DefaultCosPorts();

} // namespace hw
