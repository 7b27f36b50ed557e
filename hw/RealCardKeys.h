// The bank file keys of real cards, read for sim/BankFile.cpp.
#pragma once

#include "RealCardSetup.h"
#include "sim/Control.h"

#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <utility>
#include <vector>

namespace hw {

// A fault in the bank file at a line; the reader turns it into its one-line error.
struct KeyFault
{
    toml::source_index line;
    std::string message;
};

// Which of the keys that simulated cards share a [[card]] gave.
struct CommonKeys
{
    bool name = false;
    bool device = false;
    bool base = false;
    bool temperature = false;
};

// Collects the real-card keys of one [[card]] in any order, then checks
// them together. Throws KeyFault on a fault.
class CardDraft
{
public:
    // Reads the key if it is a real card's key and returns true; false for
    // a key it does not know.
    bool Read(std::string_view key, const toml::node &node);

    // After the card's last key. A real card gets card.real; for a
    // simulated one the caller goes on to require its own keys.
    void Finish(const toml::table &table, const CommonKeys &given, sim::CardSetup &card);

private:
    std::optional<PciAddress> pci_;
    std::optional<WatchdogCardSetup> watchdog_;
    toml::source_index kindLine_ = 0;
    PciCardSetup pciKeys_;
    bool acceptRestart_ = false;
    // Keys that only one kind of real card takes, with their lines.
    std::vector<std::pair<std::string, toml::source_index>> pciOnly_;
    std::vector<std::pair<std::string, toml::source_index>> watchdogOnly_;
};

// A top-level key of real banks (allow_reboot); false for another key.
bool ReadBankKey(std::string_view key, const toml::node &node, sim::BankSetup &bank);

// After the whole file: a real card's base that falls in another card's
// I/O range, and a file or folder that others could change while the bank
// names real devices. Throws KeyFault (line 0: the file as a whole).
void CheckBank(const sim::BankSetup &bank, const std::string &path);

} // namespace hw
