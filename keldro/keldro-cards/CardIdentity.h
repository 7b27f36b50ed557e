// Which card a plan ran on: its place in the bank, and for a PCI card its
// address, vendor and device IDs and Device Serial Number (a PCI Express
// extended capability), read from sysfs under the library's system root.
#pragma once

#include "CardCalls.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace keldrocards {

struct CardIdentity
{
    int32_t index = 0;
    std::string name;
    uint32_t deviceId = 0; // as QueryCardInfo gives it
    uint32_t base = 0;
    std::string kind; // "simulated", "pci" or "watchdog"

    // PCI cards.
    std::string pciAddress; // "0000:00:04.0"
    std::optional<uint16_t> vendor;
    std::optional<uint16_t> device;
    std::optional<std::string> serial; // "00-11-22-33-44-55-66-77"
    std::string serialNote;            // why there is none, when there is none

    // Kernel watchdogs.
    std::string watchdog; // "/dev/watchdog0"
};

CardIdentity IdentifyCard(const keldro::BankSetup &bank, const CardRef &card);

// The Device Serial Number capability's 64-bit number in config space
// (extended capabilities from 0x100 on), each 32-bit word read through
// dword where the walk needs it; nothing when a word cannot be read or no
// such capability is listed.
std::optional<uint64_t>
DeviceSerialNumber(const std::function<std::optional<uint32_t>(std::size_t)> &dword);
// The same in config space as read whole.
std::optional<uint64_t> DeviceSerialNumber(const std::vector<uint8_t> &config);

// As the PCI tools print it: the eight bytes from the most significant,
// lower-case, separated by dashes.
std::string SerialText(uint64_t serial);

} // namespace keldrocards
