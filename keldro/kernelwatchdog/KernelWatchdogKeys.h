// The bank file keys of kernel watchdog cards.
#pragma once

#include "KernelWatchdogSetup.h"
#include "keldro/BankKeys.h"

#include <memory>
#include <optional>
#include <string_view>

namespace keldro::kernelwatchdog {

// Collects one [[card]]'s watchdog keys in any order. Throws KeyFault on a
// fault.
class KernelWatchdogKeys
{
public:
    // Reads the key if it is a watchdog card's and returns true.
    bool Read(std::string_view key, const toml::node &node);

    // The line of 'watchdog', which makes the card a kernel watchdog;
    // nothing without it.
    std::optional<toml::source_index> KindLine() const { return kindLine_; }
    // The other watchdog keys read, which no other card takes.
    const KeyLines &others() const { return others_; }

    // For a card with 'watchdog': its setup, without the common keys'
    // part. A watchdog needs its base from the file; its identifier is
    // that of a watchdog card unless the file gives one.
    std::shared_ptr<DeviceSetup> Finish(const toml::table &table, const CommonKeys &given,
                                        CardSetup &card) const;

private:
    std::optional<KernelWatchdogSetup> watchdog_;
    std::optional<toml::source_index> kindLine_;
    bool acceptRestart_ = false;
    bool acceptNowayout_ = false;
    KeyLines others_;
};

} // namespace keldro::kernelwatchdog
