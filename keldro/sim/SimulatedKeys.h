// The bank file keys of simulated cards beyond those every card has.
#pragma once

#include "keldro/BankKeys.h"
#include "keldro/Control.h"

#include <optional>
#include <string_view>

namespace keldro::sim {

class SimulatedKeys
{
public:
    // Reads the key if it is a simulated card's own and returns true.
    bool Read(std::string_view key, const toml::node &node);
    const KeyLines &keys() const { return keys_; }

    // For a card that no device of this machine serves: it must have a
    // name, an identifier and a base. Throws KeyFault.
    void Finish(const toml::table &table, const CommonKeys &given, CardSetup &card) const;

private:
    KeyLines keys_;
    std::optional<std::optional<double>> temperature_;
};

} // namespace keldro::sim
