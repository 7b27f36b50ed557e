// More of the library for its companion tool keldro-cards: the system root,
// the sysfs readers, PCI addresses and what a bank file says of its real
// cards, so the tool reads the machine and the bank exactly as the library
// does. Not for the program: it sees cards only through the KELDRO calls.
#pragma once

#include "Control.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldro {

// An absolute system path under the system root (UseSystemRoot):
// "/sys/bus/pci" becomes "<root>/sys/bus/pci".
KELDRO_API std::string SystemFile(std::string_view absolute);

// The library's readers of small sysfs text files: the lines without their
// ends, or the first line; nothing when the file cannot be opened (or, for
// the first line, is empty).
KELDRO_API std::optional<std::vector<std::string>> ReadSysfsLines(const std::string &path);
KELDRO_API std::optional<std::string> ReadSysfsLine(const std::string &path);

// A PCI address as the bank file's `pci` key takes it, in the spelling of
// sysfs ("0000:00:04.0"); nothing for anything that is not one.
KELDRO_API std::optional<std::string> CanonicalPciAddress(std::string_view text);

// A register region of a PCI card as the bank file names it.
struct BankRegion
{
    enum class Kind : uint8_t { None, FirstIo, Numbered };
    Kind kind = Kind::None;
    uint8_t bar = 0; // 0 to 5, for Kind::Numbered

    // As the bank file spells it: "io", "bar2", "none".
    KELDRO_API std::string Text() const;
    bool operator==(const BankRegion &) const = default;
};

struct BankAcknowledgeStep
{
    BankRegion region;
    std::optional<uint32_t> read;
    std::optional<uint32_t> write;
    uint8_t bytes = 4;
};

// A PCI card of a bank as the library read it, defaults filled in.
struct BankPciCard
{
    std::string address; // "0000:00:04.0"
    BankRegion ports;
    std::array<BankRegion, 3> bars{};
    std::string interrupts; // "auto", "intx", "msi", "msix", "none"
    std::vector<BankAcknowledgeStep> acknowledge;
    BankRegion cosRegion;           // the ports region unless cos_region names another
    std::vector<uint32_t> cosPorts; // A, B, C of each group in turn
};

// A kernel watchdog card of a bank as the library read it.
struct BankWatchdogCard
{
    std::string node;      // "/dev/watchdogN"
    std::string sysfsName; // "watchdogN"
    bool acceptRestart = false;
    bool acceptNowayout = false;
};

// What the card's device says, when a device of this machine serves it
// (LoadBankFile's cards); nothing for another kind of card.
KELDRO_API std::optional<BankPciCard> DescribePciCard(const CardSetup &card);
KELDRO_API std::optional<BankWatchdogCard> DescribeWatchdogCard(const CardSetup &card);

} // namespace keldro
