/*
 * Joins the simulated, PCI and kernel watchdog parts to the rest of the library. While a bank file
 * is read, CardKeys offers each card-specific key to the parts, then Finish settles which kind the
 * card is and, for a real one, stores a DeviceSetup in it. MakeCard later picks the class to build
 * from the dynamic type of that DeviceSetup, and a card without one is simulated.
 */
#include "Catalogue.h"

#include "keldro/kernelwatchdog/KernelWatchdogCard.h"
#include "keldro/kernelwatchdog/KernelWatchdogKeys.h"
#include "keldro/pci/PciCard.h"
#include "keldro/pci/PciKeys.h"
#include "keldro/sim/Control.h"
#include "keldro/sim/ControlSocket.h"
#include "keldro/sim/DeviceTable.h"
#include "keldro/sim/GenericCard.h"
#include "keldro/sim/SimulatedKeys.h"
#include "keldro/sim/Watchdogs.h"

#include <algorithm>
#include <cstdio>

namespace keldro::catalogue {

std::unique_ptr<Card> MakeCard(const CardSetup &setup, int32_t index)
{
    // dynamic_cast of a null pointer gives null, so a card with no device falls through both tests
    // to the simulated one.
    if (const auto *pci = dynamic_cast<const pci::PciCardSetup *>(setup.device.get())) {
        return std::make_unique<pci::PciCard>(setup, *pci);
    }
    if (const auto *watchdog =
            dynamic_cast<const kernelwatchdog::KernelWatchdogSetup *>(setup.device.get())) {
        return std::make_unique<kernelwatchdog::KernelWatchdogCard>(setup, *watchdog);
    }
    return sim::MakeCard(setup, index);
}

std::optional<uint32_t> IoSizeInFile(const CardSetup &setup)
{
    if (setup.device != nullptr) {
        return setup.device->ioSize;
    }
    // Every simulated kind has the same I/O window.
    return sim::GenericCard::kIoSize;
}

BankSetup DefaultBank()
{
    return sim::DefaultBank();
}

void StartServices(const BankSetup &initial)
{
    sim::control::StartControlSocket(initial.controlSocket);
}

uint32_t SimulatedEmergencyReboot()
{
    const uint32_t result = sim::EmergencyRebootResult();
    std::fprintf(stderr, "libKELDRO: EmergencyReboot: %s (simulated, the host is left alone)\n",
                 result != 0 ? "reboot under way" : "failing as set up");
    return result;
}

struct CardKeys::Parts
{
    sim::SimulatedKeys simulated;
    pci::PciKeys pci;
    kernelwatchdog::KernelWatchdogKeys watchdog;
};

CardKeys::CardKeys() : parts_(std::make_unique<Parts>()) {}

// Defined here because unique_ptr can delete Parts only where that type is complete.
CardKeys::~CardKeys() = default;

bool CardKeys::Read(std::string_view key, const toml::node &node)
{
    // The first part to accept a key ends the search, so the order decides who gets a key that two
    // parts know.
    return parts_->simulated.Read(key, node) || parts_->pci.Read(key, node) ||
           parts_->watchdog.Read(key, node);
}

void CardKeys::Finish(const toml::table &table, const CommonKeys &given, CardSetup &card)
{
    // The names bind by position, so they must follow the field order of Parts.
    const auto &[simulated, pci, watchdog] = *parts_;
    const auto cardLine = table.source().begin.line;
    const auto pciLine = pci.KindLine();
    const auto watchdogLine = watchdog.KindLine();
    if (pciLine && watchdogLine) {
        FailAt(std::max(*pciLine, *watchdogLine),
               "a [[card]] is either a PCI card ('pci') or a watchdog ('watchdog'), not both");
    }
    if (!pciLine && !watchdogLine) {
        // With neither kind named, a leftover key of a real card is a fault. PCI keys are looked
        // at first, even if a watchdog key stands earlier in the file.
        for (const KeyLines *keys : {&pci.others(), &watchdog.others()}) {
            if (!keys->empty()) {
                FailAt(keys->front().second,
                       Quoted(keys->front().first) +
                           " is a key of real cards; this [[card]] has neither 'pci' nor "
                           "'watchdog'");
            }
        }
        simulated.Finish(table, given, card);
        return;
    }
    const KeyLines &wrongKeys = pciLine ? watchdog.others() : pci.others();
    if (!wrongKeys.empty()) {
        FailAt(wrongKeys.front().second, Quoted(wrongKeys.front().first) + " is not a key of " +
                                             (pciLine ? "a PCI card" : "a watchdog card"));
    }
    // Reported at the line of the card's table, while the stray keys above are reported at their
    // own.
    if (!simulated.keys().empty()) {
        FailAt(cardLine, Quoted(simulated.keys().front().first) + " is only for simulated cards");
    }
    std::shared_ptr<DeviceSetup> device =
        pciLine ? pci.Finish(cardLine) : watchdog.Finish(table, given, card);
    // Filled in for both kinds alike once the part has made the device. CheckOverlaps reads
    // baseGiven to pass over a base the file did not state, and the bank checks report faults at
    // line.
    device->nameGiven = given.name;
    device->deviceIdGiven = given.device;
    device->baseGiven = given.base;
    device->line = static_cast<uint32_t>(cardLine);
    // From here on a non-null device marks the card as served by this machine, which CheckBank and
    // MakeCard rely on.
    card.device = std::move(device);
}

} // namespace keldro::catalogue
