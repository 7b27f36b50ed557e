// Inspect.h for PCI cards: their addresses and what the bank says of them.
#include "PciCardSetup.h"
#include "keldro/Inspect.h"

namespace keldro {
namespace {

// A Bar region keeps its number, so {Bar, 2} becomes {Numbered, 2}; Kind::None leaves the switch
// and gives a default BankRegion.
BankRegion BankRegionOf(const pci::Region &region)
{
    switch (region.kind) {
    case pci::Region::Kind::FirstIo:
        return {BankRegion::Kind::FirstIo, 0};
    case pci::Region::Kind::Bar:
        return {BankRegion::Kind::Numbered, region.bar};
    case pci::Region::Kind::None:
        break;
    }
    return {};
}

} // namespace

std::optional<std::string> CanonicalPciAddress(std::string_view text)
{
    // The answer is rebuilt from the parsed address rather than copied from the input.
    if (auto address = pci::ParsePciAddress(text)) {
        return address->Text();
    }
    return std::nullopt;
}

std::optional<BankPciCard> DescribePciCard(const CardSetup &card)
{
    // The cast is what tells a PCI card from other kinds: another setup type, or no setup at all,
    // gives a null pointer and so no view.
    const auto *setup = dynamic_cast<const pci::PciCardSetup *>(card.device.get());
    if (setup == nullptr) {
        return std::nullopt;
    }
    BankPciCard view;
    view.address = setup->address.Text();
    view.ports = BankRegionOf(setup->ports);
    for (std::size_t index = 0; index < view.bars.size(); ++index) {
        view.bars[index] = BankRegionOf(setup->bars[index]);
    }
    view.interrupts = pci::InterruptModeName(setup->interrupts);
    for (const pci::AcknowledgeStep &step : setup->acknowledge) {
        view.acknowledge.push_back({BankRegionOf(step.region), step.read, step.write, step.bytes});
    }
    // A card without a change-of-state region of its own is shown with its ports region here.
    view.cosRegion = BankRegionOf(setup->cosRegion.value_or(setup->ports));
    view.cosPorts = setup->cosPorts;
    return view;
}

} // namespace keldro
