// Where the library's top level meets its parts: the simulated cards
// (keldro/sim), PCI cards (keldro/pci) and kernel watchdogs
// (keldro/kernelwatchdog). Nothing else at the top level includes a part.
#pragma once

#include "BankKeys.h"
#include "Card.h"
#include "Control.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace keldro::catalogue {

// The card a setup describes; index is its place in the bank.
std::unique_ptr<Card> MakeCard(const CardSetup &setup, int32_t index);

// The size of the I/O range at a card's base where the bank file alone
// tells it; nothing where only the card's device can.
std::optional<uint32_t> IoSizeInFile(const CardSetup &setup);

// The bank served when no bank file is found: simulated cards.
BankSetup DefaultBank();

// What runs beside the bank the process starts with: the simulated cards'
// control socket, if the bank allows it.
void StartServices(const BankSetup &initial);

// EmergencyReboot on a bank that no device of this machine serves: the
// simulated restart, which never touches the host.
uint32_t SimulatedEmergencyReboot();

// One [[card]]'s keys beyond those every card shares, read by the part they
// belong to. Throws KeyFault on a fault.
class CardKeys
{
public:
    CardKeys();
    ~CardKeys();
    CardKeys(const CardKeys &) = delete;
    CardKeys &operator=(const CardKeys &) = delete;

    // Reads the key if a part knows it and returns true; false otherwise.
    bool Read(std::string_view key, const toml::node &node);

    // After the card's last key: checks the keys together and completes the
    // card as the part it belongs to sees it.
    void Finish(const toml::table &table, const CommonKeys &given, CardSetup &card);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace keldro::catalogue
