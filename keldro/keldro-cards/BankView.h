// A bank file as the library finds and reads it, seen card by card: which
// device serves each card and the kind of card the window shows for it.
#pragma once

#include <cstdint>
#include <keldro/Control.h>
#include <keldro/Inspect.h>
#include <optional>
#include <string>
#include <vector>

namespace keldrocards {

// The kind the window sees, which the card's device identifier decides.
enum class CardKind { Generic, Cos, Watchdog };
const char *KindName(CardKind kind); // "generic", "cos", "watchdog"

struct KindOfDevice
{
    CardKind kind = CardKind::Generic;
    int cosGroups = 0;
};
KindOfDevice KindOf(uint32_t deviceId);

// A device identifier that gives the kind: the preferred one if it does.
uint32_t DeviceIdFor(CardKind kind, uint32_t preferred);

struct BankCard
{
    int index = 0;
    uint32_t line = 0;
    std::string name;      // empty: the library names it from its device
    uint32_t deviceId = 0; // for a PCI card without 'device': 0, the device's own ID serves
    bool deviceIdGiven = false;
    KindOfDevice kind; // as deviceId tells it
    uint32_t base = 0;
    bool baseGiven = false;
    std::optional<uint32_t> ioSize; // the I/O range the bank file alone tells
    std::optional<keldro::BankPciCard> pci;
    std::optional<keldro::BankWatchdogCard> watchdog;
};

// The bank file the library would read, and which of its places gave it:
// "KELDRO_BANK", "KELDRO_SIM_CONFIG", "XDG_CONFIG_HOME", "~/.config",
// "/etc/keldro".
struct FoundBank
{
    std::string path;
    std::string place;
};
std::optional<FoundBank> FindBank();

struct Bank
{
    std::string path;
    std::vector<BankCard> cards;
};

// Reads a bank file with the library's reader and checks. On a fault
// returns nothing with error set to the library's one line.
std::optional<Bank> ReadBank(const std::string &path, std::string &error);
// The same for a bank the library has read.
Bank ViewOf(const std::string &path, const keldro::BankSetup &setup);

// The kind the window shows: for a PCI card without 'device', the one its
// PCI device ID gives (nothing known: generic).
KindOfDevice KindSeen(const BankCard &card, std::optional<uint16_t> pciDeviceId);

// The card a PCI address or watchdog node stands for, if the bank lists it.
const BankCard *CardOfPci(const Bank &bank, const std::string &address);
const BankCard *CardOfWatchdog(const Bank &bank, const std::string &sysfsName);

// "0000:00:04.0" for a PCI card, "/dev/watchdog0" for a watchdog,
// "simulated" otherwise.
std::string DeviceText(const BankCard &card);

} // namespace keldrocards
