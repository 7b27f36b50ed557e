// A PCI address as the kernel's sysfs names devices: DDDD:BB:DD.F, the
// domain of 4 to 8 hex digits (some hosts number theirs from 0x10000).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldro::pci {

struct PciAddress
{
    uint32_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;   // 0 to 0x1F
    uint8_t function = 0; // 0 to 7

    // Lower-case, as sysfs spells it: "0000:00:04.0", "10000:00:04.0".
    std::string Text() const;

    bool operator==(const PciAddress &) const = default;
};

// Strict: four to eight, then two and two hex digits, a one-digit
// function, with the device and function in range; nothing else, so no path
// can be built from a text that is not an address.
std::optional<PciAddress> ParsePciAddress(std::string_view text);

} // namespace keldro::pci
