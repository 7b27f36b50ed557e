// What the bank file says about a PCI card, held by CardSetup::device;
// docs/real-cards.md has the keys.
#pragma once

#include "PciAddress.h"
#include "keldro/Control.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keldro::pci {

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

// How a card's interrupts come. Auto: the best the card and its driver
// offer (under vfio-pci MSI-X, else MSI, else INTx; under uio_pci_generic
// INTx), none for a card without any.
enum class InterruptMode : uint8_t { Auto, Intx, Msi, Msix, None };

// As the bank file spells it.
constexpr const char *InterruptModeName(InterruptMode mode)
{
    switch (mode) {
    case InterruptMode::Auto:
        return "auto";
    case InterruptMode::Intx:
        return "intx";
    case InterruptMode::Msi:
        return "msi";
    case InterruptMode::Msix:
        return "msix";
    case InterruptMode::None:
        break;
    }
    return "none";
}

struct PciCardSetup : DeviceSetup
{
    PciAddress address;
    Region ports{Region::Kind::FirstIo, 0};
    std::array<Region, 3> bars{}; // BAR numbers 1, 2, 3
    InterruptMode interrupts = InterruptMode::Auto;
    std::vector<AcknowledgeStep> acknowledge;
    std::optional<Region> cosRegion; // nothing: the ports region
    std::vector<uint32_t> cosPorts;  // A, B, C of each group in turn
};

// The change-of-state port layout of the simulated cards: group g at 4g,
// 4g + 1, 4g + 2.
std::vector<uint32_t> DefaultCosPorts();

} // namespace keldro::pci
