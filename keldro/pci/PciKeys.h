// The bank file keys of PCI cards.
#pragma once

#include "PciCardSetup.h"
#include "keldro/BankKeys.h"

#include <memory>
#include <optional>
#include <string_view>

namespace keldro::pci {

// Collects one [[card]]'s PCI keys in any order. Throws KeyFault on a fault.
class PciKeys
{
public:
    // Reads the key if it is a PCI card's and returns true.
    bool Read(std::string_view key, const toml::node &node);

    // The line of 'pci', which makes the card a PCI card; nothing without it.
    std::optional<toml::source_index> KindLine() const { return kindLine_; }
    // The other PCI keys read, which no other card takes.
    const KeyLines &others() const { return others_; }

    // For a card with 'pci', at line of the bank file: its setup, without
    // the common keys' part. Warns on stderr of INTx without acknowledge.
    std::shared_ptr<DeviceSetup> Finish(toml::source_index line) const;

private:
    std::optional<PciAddress> address_;
    std::optional<toml::source_index> kindLine_;
    PciCardSetup keys_;
    KeyLines others_;
};

} // namespace keldro::pci
