/*
 * Turns a bank file that the keldro library finds and parses into a plain list of cards, and sorts
 * device identifiers into kinds using the library's table of known devices. FindBank yields a
 * path, ReadBank loads it, and ViewOf builds one BankCard per entry, with its kind from KindOf.
 * KindSeen then settles the kind to show once a PCI device ID may be known. Nothing is cached:
 * each call reads the environment, file or table again.
 */
#include "BankView.h"

#include <cstdlib>
#include <keldro/sim/Control.h>

namespace keldrocards {
namespace {

// An unset variable and an empty one both come back as "", so FindBank passes over either.
std::string Variable(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

} // namespace

const char *KindName(CardKind kind)
{
    switch (kind) {
    case CardKind::Cos:
        return "cos";
    case CardKind::Watchdog:
        return "watchdog";
    case CardKind::Generic:
        break;
    }
    return "generic";
}

// An identifier that is absent from the table, or listed with neither a watchdog nor any groups,
// ends as Generic with 0 groups.
KindOfDevice KindOf(uint32_t deviceId)
{
    for (const keldro::sim::KnownDevice &known : keldro::sim::KnownDevices()) {
        if (known.deviceId == deviceId) {
            if (known.watchdog) {
                return {CardKind::Watchdog, 0};
            }
            if (known.cosGroups > 0) {
                return {CardKind::Cos, known.cosGroups};
            }
        }
    }
    return {};
}

// The result can still be of another kind: when the table has no device that fits, preferred comes
// back unchanged.
uint32_t DeviceIdFor(CardKind kind, uint32_t preferred)
{
    if (KindOf(preferred).kind == kind) {
        return preferred;
    }
    if (kind == CardKind::Generic) {
        // The first identifier no kind claims.
        uint32_t id = 0x1000;
        while (KindOf(id).kind != CardKind::Generic) {
            ++id;
        }
        return id;
    }
    // The watchdog identifier the library gives kernel watchdogs, else the
    // first of the kind; for change of state, one group.
    if (kind == CardKind::Watchdog && KindOf(0x3F80).kind == CardKind::Watchdog) {
        return 0x3F80;
    }
    for (const keldro::sim::KnownDevice &known : keldro::sim::KnownDevices()) {
        if ((kind == CardKind::Watchdog && known.watchdog) ||
            (kind == CardKind::Cos && known.cosGroups == 1)) {
            return known.deviceId;
        }
    }
    return preferred;
}

std::optional<FoundBank> FindBank()
{
    const auto path = keldro::FindBankFile();
    if (!path) {
        return std::nullopt;
    }
    // The library's own lookup decides; the place is told by which of its
    // sources gave that path, in the order it asks them.
    FoundBank found{*path, "/etc/keldro"};
    // The first two variables are not compared with the path, so their order here must match the
    // library's.
    if (!Variable("KELDRO_BANK").empty()) {
        found.place = "KELDRO_BANK";
    } else if (!Variable("KELDRO_SIM_CONFIG").empty()) {
        // A relative XDG_CONFIG_HOME is passed over. With /srv/c, the path must be exactly
        // /srv/c/keldro/bank.toml, else HOME is tried.
        found.place = "KELDRO_SIM_CONFIG";
    } else if (Variable("XDG_CONFIG_HOME").starts_with('/') &&
               *path == Variable("XDG_CONFIG_HOME") + "/keldro/bank.toml") {
        found.place = "XDG_CONFIG_HOME";
    } else if (*path == Variable("HOME") + "/.config/keldro/bank.toml") {
        found.place = "~/.config";
    }
    return found;
}

std::optional<Bank> ReadBank(const std::string &path, std::string &error)
{
    const auto setup = keldro::LoadBankFile(path, error);
    if (!setup) {
        return std::nullopt;
    }
    return ViewOf(path, *setup);
}

Bank ViewOf(const std::string &path, const keldro::BankSetup &setup)
{
    Bank bank;
    bank.path = path;
    int index = 0;
    for (const keldro::CardSetup &read : setup.cards) {
        BankCard card;
        card.index = index++;
        card.name = read.name;
        card.deviceId = read.deviceId;
        card.base = read.base;
        if (read.device) {
            card.line = read.device->line;
            card.deviceIdGiven = read.device->deviceIdGiven;
            card.baseGiven = read.device->baseGiven;
            card.ioSize = read.device->ioSize;
            // The library's own name is dropped here, so an empty name marks one the file did not
            // give.
            if (!read.device->nameGiven) {
                card.name.clear();
            }
        } else {
            // Counting the identifier as given makes KindSeen use the card's own kind.
            card.deviceIdGiven = true;
            card.baseGiven = true;
            card.ioSize = 0x20; // a simulated card's register file
        }
        card.pci = keldro::DescribePciCard(read);
        card.watchdog = keldro::DescribeWatchdogCard(read);
        card.kind = KindOf(card.deviceId);
        bank.cards.push_back(std::move(card));
    }
    return bank;
}

// A PCI device ID of nullopt gives Generic here, not the kind stored from deviceId.
KindOfDevice KindSeen(const BankCard &card, std::optional<uint16_t> pciDeviceId)
{
    if (card.pci && !card.deviceIdGiven) {
        return pciDeviceId ? KindOf(*pciDeviceId) : KindOfDevice{};
    }
    return card.kind;
}

// The pointer goes into bank.cards, so it holds only while that vector lives unchanged. The first
// match wins.
const BankCard *CardOfPci(const Bank &bank, const std::string &address)
{
    for (const BankCard &card : bank.cards) {
        if (card.pci && card.pci->address == address) {
            return &card;
        }
    }
    return nullptr;
}

// Matches the sysfs name, not the node that DeviceText returns.
const BankCard *CardOfWatchdog(const Bank &bank, const std::string &sysfsName)
{
    for (const BankCard &card : bank.cards) {
        if (card.watchdog && card.watchdog->sysfsName == sysfsName) {
            return &card;
        }
    }
    return nullptr;
}

std::string DeviceText(const BankCard &card)
{
    if (card.pci) {
        return card.pci->address;
    }
    if (card.watchdog) {
        return card.watchdog->node;
    }
    return "simulated";
}

} // namespace keldrocards
