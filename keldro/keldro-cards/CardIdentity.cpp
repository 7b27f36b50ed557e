/*
 * Works out what hardware stands behind a card of the bank. IdentifyCard starts from the CardRef
 * with the kind "simulated", then asks the library whether the card's setup describes a watchdog
 * or a PCI device, and reads a PCI device's IDs from sysfs. The serial number comes from a walk
 * along the extended capability list, which fetches words through a callback so that one walk
 * serves both a config file and bytes in memory. If it finds none, a note gives the reason.
 */
#include "CardIdentity.h"

#include "ConfigSpace.h"

#include <cstdio>
#include <keldro/Inspect.h>
#include <set>

namespace keldrocards {
namespace {

constexpr std::size_t kExtendedStart = 0x100;
constexpr std::size_t kConfigSize = 0x1000;
constexpr uint16_t kSerialCapability = 0x0003;

// Config space is little-endian. The caller makes sure that four bytes exist from at on.
uint32_t Dword(const std::vector<uint8_t> &bytes, std::size_t at)
{
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

std::optional<uint16_t> HexFile(const std::string &path)
{
    const std::optional<std::string> line = keldro::ReadSysfsLine(path);
    if (!line) {
        return std::nullopt;
    }
    unsigned value = 0;
    // %x accepts the 0x prefix sysfs writes; a value over 16 bits is refused, not truncated.
    if (std::sscanf(line->c_str(), "%x", &value) != 1 || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

} // namespace

std::optional<uint64_t>
DeviceSerialNumber(const std::function<std::optional<uint32_t>(std::size_t)> &dword)
{
    std::set<std::size_t> seen; // a looping list ends at its first repeat
    std::size_t at = kExtendedStart;
    while (at >= kExtendedStart && at + 4 <= kConfigSize && seen.insert(at).second) {
        const std::optional<uint32_t> header = dword(at);
        // A zero header means an empty list, and all ones is what a read returns when no device
        // answers.
        if (!header || *header == 0 || *header == 0xFFFFFFFF) {
            return std::nullopt;
        }
        if ((*header & 0xFFFF) == kSerialCapability) {
            const std::optional<uint32_t> low = dword(at + 4);
            const std::optional<uint32_t> high = dword(at + 8);
            if (!low || !high) {
                return std::nullopt;
            }
            return uint64_t{*high} << 32 | *low;
        }
        // The top 12 bits hold the next offset, masked to a word boundary: 0x14810001 leads to
        // 0x148. A zero there ends the loop, being below 0x100.
        at = (*header >> 20) & 0xFFC;
    }
    return std::nullopt;
}

std::optional<uint64_t> DeviceSerialNumber(const std::vector<uint8_t> &config)
{
    return DeviceSerialNumber([&config](std::size_t at) -> std::optional<uint32_t> {
        if (at + 4 > config.size()) {
            return std::nullopt;
        }
        return Dword(config, at);
    });
}

std::string SerialText(uint64_t serial)
{
    std::string text;
    for (int shift = 56; shift >= 0; shift -= 8) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((serial >> shift) & 0xFF));
        text += (text.empty() ? "" : "-") + std::string(byte);
    }
    return text;
}

CardIdentity IdentifyCard(const keldro::BankSetup &bank, const CardRef &card)
{
    CardIdentity identity;
    identity.index = card.index;
    identity.name = card.name;
    identity.deviceId = card.deviceId;
    identity.base = card.base;
    identity.kind = "simulated";
    // A card outside the bank keeps the kind "simulated" and its CardRef data.
    if (card.index < 0 || static_cast<std::size_t>(card.index) >= bank.cards.size()) {
        return identity;
    }
    const keldro::CardSetup &setup = bank.cards[static_cast<std::size_t>(card.index)];
    if (const auto watchdog = keldro::DescribeWatchdogCard(setup)) {
        identity.kind = "watchdog";
        identity.watchdog = watchdog->node;
        return identity;
    }
    const auto pci = keldro::DescribePciCard(setup);
    if (!pci) {
        return identity;
    }
    identity.kind = "pci";
    identity.pciAddress = pci->address;
    const std::string folder = keldro::SystemFile("/sys/bus/pci/devices/" + pci->address);
    identity.vendor = HexFile(folder + "/vendor");
    identity.device = HexFile(folder + "/device");
    // The extended capabilities one header at a time, and only as far as
    // the serial number.
    const ConfigFile config(folder + "/config");
    // The order of the branches matters: a file that cannot be read at all also fails the later
    // tests, so it is ruled out first, then a short config space, then a lack of rights. Only
    // after these does a missing serial number mean that the card has none.
    if (const auto serial =
            DeviceSerialNumber([&config](std::size_t at) { return config.Dword(at); })) {
        identity.serial = SerialText(*serial);
    } else if (config.Read(0, 1).empty()) {
        identity.serialNote = "config space cannot be read";
    } else if (config.Size() != 0 && config.Size() <= kExtendedStart) {
        identity.serialNote = "the card has no extended config space (a conventional PCI card)";
    } else if (!config.Dword(kExtendedStart)) {
        identity.serialNote = "extended config space cannot be read (root can read it)";
    } else {
        identity.serialNote = "the card has no Device Serial Number";
    }
    return identity;
}

} // namespace keldrocards
