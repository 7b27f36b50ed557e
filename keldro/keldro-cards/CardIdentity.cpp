/*
 * Tells what serves a card of the bank and, for a PCI device, reads its vendor, device and serial
 * number from sysfs. IdentifyCard asks the library for the kind, then loads the device's config
 * space and has its capability list searched for the serial. An id that cannot be read stays
 * unset, and a missing serial gets a note with the reason.
 */
#include "CardIdentity.h"

#include <cstdio>
#include <fcntl.h>
#include <keldro/Inspect.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace keldrocards {
namespace {

constexpr std::size_t kExtendedStart = 0x100;
constexpr std::size_t kConfigSize = 0x1000;
constexpr uint16_t kSerialCapability = 0x0003;

// Config space is little-endian. The caller must make sure that four bytes exist from at onwards.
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
    // %x also takes a 0x prefix. A value above 0xFFFF is refused, not cut to 16 bits.
    if (std::sscanf(line->c_str(), "%x", &value) != 1 || value > 0xFFFF) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

// As much of config space as this user may read (all of it as root, the
// first 64 bytes otherwise), and how large sysfs says it is: 4096 bytes for
// a PCI Express device, 256 for a conventional one, which has no extended
// capabilities.
struct ConfigSpace
{
    std::vector<uint8_t> bytes;
    std::size_t size = 0;
};

ConfigSpace ReadConfig(const std::string &path)
{
    ConfigSpace config;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return config;
    }
    struct stat status = {};
    // The size of the file, not what this user may read; IdentifyCard needs both to explain a
    // missing serial. 0 means unknown.
    config.size = fstat(fd, &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
    config.bytes.resize(kConfigSize);
    std::size_t got = 0;
    // pread may return less than asked, so this goes on until the end or an error and keeps what
    // it got.
    while (got < config.bytes.size()) {
        const ssize_t n = pread(fd, config.bytes.data() + got, config.bytes.size() - got,
                                static_cast<off_t>(got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    config.bytes.resize(got);
    return config;
}

} // namespace

std::optional<uint64_t> DeviceSerialNumber(const std::vector<uint8_t> &config)
{
    std::set<std::size_t> seen; // a looping list ends at its first repeat
    std::size_t at = kExtendedStart;
    // A next offset of 0 ends the list, being below the start, and the size test keeps Dword
    // inside the bytes read.
    while (at >= kExtendedStart && at + 4 <= config.size() && seen.insert(at).second) {
        const uint32_t header = Dword(config, at);
        // All zeros is an empty list; all ones is what a read returns when no device answers.
        if (header == 0 || header == 0xFFFFFFFF) {
            return std::nullopt;
        }
        if ((header & 0xFFFF) == kSerialCapability) {
            if (at + 12 > config.size()) {
                return std::nullopt;
            }
            // The low half comes first, at offset 4, and the high half at offset 8.
            return uint64_t{Dword(config, at + 8)} << 32 | Dword(config, at + 4);
        }
        // The top 12 bits hold the next offset, with the lowest two masked off: header 0x15010001
        // leads to 0x150.
        at = (header >> 20) & 0xFFC;
    }
    return std::nullopt;
}

// Highest byte first: 0x0011223344556677 gives "00-11-22-33-44-55-66-77".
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
    // Stays so for an index outside the bank and for a card that is neither watchdog nor PCI.
    identity.kind = "simulated";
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
    const ConfigSpace config = ReadConfig(folder + "/config");
    // The order matters: with 64 bytes read, a size of 256 means a conventional card, while 4096
    // means that the rest was withheld from this user.
    if (const auto serial = DeviceSerialNumber(config.bytes)) {
        identity.serial = SerialText(*serial);
    } else if (config.bytes.empty()) {
        identity.serialNote = "config space cannot be read";
    } else if (config.size != 0 && config.size <= kExtendedStart) {
        identity.serialNote = "the card has no extended config space (a conventional PCI card)";
    } else if (config.bytes.size() <= kExtendedStart) {
        identity.serialNote = "extended config space cannot be read (root can read it)";
    } else {
        identity.serialNote = "the card has no Device Serial Number";
    }
    return identity;
}

} // namespace keldrocards
