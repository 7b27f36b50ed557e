#include "PciCard.h"

#include "keldro/Report.h"

#include <algorithm>
#include <cstdio>

namespace keldro::pci {
namespace {

std::string RegionName(const Region &region)
{
    switch (region.kind) {
    case Region::Kind::FirstIo:
        return "the I/O BAR";
    case Region::Kind::Bar:
        return "BAR " + std::to_string(region.bar);
    case Region::Kind::None:
        break;
    }
    return "no region";
}

// The open region, held for the access, when the access fits; nothing when
// it does not.
PciDevice::Held Reach(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                      bool write)
{
    std::string error;
    const auto bar = device.BarOf(region, error);
    auto open = bar ? device.Open(*bar, error) : PciDevice::Held();
    if (!open && !error.empty()) {
        ReportFault(device.name(), error);
        return {};
    }
    if (!open || !open->Fits(offset, bytes)) {
        NoteOutOfRegion(device.name(), RegionName(region), offset, bytes, write);
        return {};
    }
    // A misaligned load or store on mapped memory is undefined, and one that
    // crosses a 32-bit boundary reaches the bus as two transactions, which
    // many devices mishandle.
    if (!open->io() && offset % bytes != 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s: %s of %u bytes at 0x%X in %s is not aligned to its width; a memory "
                      "BAR takes only aligned accesses",
                      device.name().c_str(), write ? "write" : "read", bytes,
                      static_cast<unsigned>(offset), RegionName(region).c_str());
        Note("Misaligned", text);
        return {};
    }
    return open;
}

// Whether a region is a memory BAR of the device.
bool OnMemoryBar(PciDevice &device, const Region &region)
{
    std::string error;
    const auto bar = device.BarOf(region, error);
    const auto identity = bar ? device.Identity(error) : std::nullopt;
    return identity && !identity->bars[static_cast<std::size_t>(*bar)].io;
}

// The inputs of the first ports. A change-of-state port is a byte register,
// but memory-mapped registers often answer only 32-bit reads (narrower ones
// read 0): on a memory BAR the port is its byte of the aligned 32-bit word,
// and each word is read once, since a latch may clear when it is read.
void ReadCosInputs(PciDevice &device, const Region &region, const std::vector<uint32_t> &ports,
                   std::size_t count, CosInputs &inputs)
{
    const bool memory = count > 0 && OnMemoryBar(device, region);
    std::vector<std::pair<uint32_t, std::optional<uint32_t>>> words;
    for (std::size_t port = 0; port < count; ++port) {
        const uint32_t offset = ports[port];
        if (!memory) {
            inputs[port] =
                static_cast<uint8_t>(ReadRegion(device, region, offset, 1).value_or(0xFF));
            continue;
        }
        const uint32_t aligned = offset & ~3u;
        auto word = std::ranges::find(words, aligned, &decltype(words)::value_type::first);
        if (word == words.end()) {
            words.emplace_back(aligned, ReadRegion(device, region, aligned, 4));
            word = words.end() - 1;
        }
        inputs[port] =
            static_cast<uint8_t>(word->second ? *word->second >> (8 * (offset & 3u)) : 0xFFu);
    }
}

// The card's acknowledge steps, in order; false, with the reason reported,
// when a step could not be carried out.
bool Acknowledge(PciDevice &device, const std::vector<AcknowledgeStep> &steps)
{
    // MSI is not masked: the failure shows at the next wait all the same.
    // Worded only on a failure: this runs at every interrupt.
    const auto outcome = [&device] {
        return device.Interrupts().value_or(InterruptMode::Intx) == InterruptMode::Intx
                   ? " failed: INTx stays masked"
                   : " failed: the next wait fails";
    };
    for (const AcknowledgeStep &step : steps) {
        std::optional<uint32_t> value = step.value;
        if (step.read) {
            const auto read = ReadRegion(device, step.region, *step.read, step.bytes);
            if (!read) {
                ReportFault(device.name(),
                            "the acknowledge step reading " + RegionName(step.region) + outcome());
                return false;
            }
            value = step.value ? step.value : read;
        }
        if (step.write && !WriteRegion(device, step.region, *step.write, step.bytes, *value)) {
            ReportFault(device.name(),
                        "the acknowledge step writing " + RegionName(step.region) + outcome());
            return false;
        }
    }
    return true;
}

// Runs around each interrupt of the card, outside the bank's lock.
PciInterrupts::Service MakeService(std::shared_ptr<PciDevice> device,
                                   std::shared_ptr<const PciCardSetup> setup)
{
    return [device, setup](CosInputs &inputs, uint32_t groups, PciInterrupts::Phase phase) {
        const PciCardSetup &pci = *setup;
        switch (phase) {
        case PciInterrupts::Phase::Lost:
            device->Release();
            return true;
        case PciInterrupts::Phase::Interrupt:
        case PciInterrupts::Phase::Backlog: {
            const std::size_t ports =
                std::min({pci.cosPorts.size(), inputs.size(), 3 * std::size_t{groups}});
            ReadCosInputs(*device, pci.cosRegion.value_or(pci.ports), pci.cosPorts, ports, inputs);
            if (phase == PciInterrupts::Phase::Backlog) {
                return true;
            }
            // A level-triggered interrupt that was not acknowledged fires
            // again as soon as it is unmasked: left masked instead.
            if (!Acknowledge(*device, pci.acknowledge)) {
                return false;
            }
            break;
        }
        }
        std::string error;
        if (!device->Unmask(error)) {
            ReportFault(device->name(), error);
        }
        return true;
    };
}

} // namespace

std::optional<uint32_t> ReadRegion(PciDevice &device, const Region &region, uint32_t offset,
                                   unsigned bytes)
{
    auto open = Reach(device, region, offset, bytes, false);
    uint32_t value = 0;
    std::string error;
    if (!open) {
        return std::nullopt;
    }
    if (!open->Read(offset, bytes, value, error)) {
        open = {};
        ReportFault(device.name(), error);
        return std::nullopt;
    }
    return value;
}

bool WriteRegion(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                 uint32_t value)
{
    auto open = Reach(device, region, offset, bytes, true);
    std::string error;
    if (!open) {
        return false;
    }
    if (!open->Write(offset, bytes, value, error)) {
        open = {};
        ReportFault(device.name(), error);
        return false;
    }
    return true;
}

PciCard::PciCard(const CardSetup &card, const PciCardSetup &setup)
    : PciCard(
          card, setup,
          std::make_shared<PciDevice>(setup.address, setup.interrupts, !setup.acknowledge.empty()))
{
}

PciCard::PciCard(const CardSetup &card, const PciCardSetup &setup,
                 std::shared_ptr<PciDevice> device)
    : Card(card), device_(std::move(device)), setup_(std::make_shared<PciCardSetup>(setup))
{
    PciInterrupts::Open open;
    if (setup_->interrupts == InterruptMode::None) {
        // Nothing of the device is needed: a wait blocks until it is aborted.
        open = [](std::string &) { return std::make_unique<NoInterruptSource>(); };
    } else {
        open = [device = device_](std::string &error) { return device->OpenInterrupts(error); };
    }
    waits_ = std::make_shared<PciInterrupts>(device_->name(), std::move(open),
                                             MakeService(device_, setup_));
    device_->OnTaken([waits = std::weak_ptr(waits_)] {
        if (const auto held = waits.lock()) {
            held->Lose();
        }
    });
}

PciCard::~PciCard()
{
    waits_->Retire();
}

std::optional<uint32_t> PciCard::Base(std::string &error)
{
    if (setup_->baseGiven) {
        return base();
    }
    const auto bar = device_->BarOf({Region::Kind::FirstIo, 0}, error);
    const auto identity = bar ? device_->Identity(error) : std::nullopt;
    if (!identity) {
        if (error == "the device has no I/O BAR") {
            error += ": give the card a 'base' in the bank file";
        }
        return std::nullopt;
    }
    return static_cast<uint32_t>(identity->bars[static_cast<std::size_t>(*bar)].start);
}

std::optional<CardInfo> PciCard::Query()
{
    std::string error;
    const auto identity = device_->Identity(error);
    const auto found = identity ? Base(error) : std::nullopt;
    if (!found) {
        ReportFault(device_->name(), error);
        return std::nullopt;
    }
    CardInfo info{setup_->deviceIdGiven ? deviceId() : identity->device, *found, name()};
    if (!setup_->nameGiven) {
        char text[48];
        std::snprintf(text, sizeof text, "PCI %s %04x:%04x", device_->name().c_str(),
                      unsigned{identity->vendor}, unsigned{identity->device});
        info.name = text;
    }
    return info;
}

std::optional<Region> PciCard::RegionOf(Bar bar) const
{
    if (!bar) {
        return setup_->ports;
    }
    if (*bar < 1 || *bar > 3) {
        return std::nullopt;
    }
    return setup_->bars[*bar - 1u];
}

uint32_t PciCard::Read(Bar bar, uint32_t offset, Width width)
{
    const auto region = RegionOf(bar);
    if (!region) {
        return AllOnes(width);
    }
    return ReadRegion(*device_, *region, offset, static_cast<unsigned>(width))
        .value_or(AllOnes(width));
}

bool PciCard::Write(Bar bar, uint32_t offset, Width width, uint32_t value)
{
    const auto region = RegionOf(bar);
    return region && WriteRegion(*device_, *region, offset, static_cast<unsigned>(width), value);
}

bool PciCard::HoldsAddress(uint32_t address)
{
    // Quiet: InPortB asks every card, and only the one that answers matters.
    std::string error;
    const auto base = Base(error);
    const auto bar = base ? device_->BarOf(setup_->ports, error) : std::nullopt;
    const auto identity = bar ? device_->Identity(error) : std::nullopt;
    if (!identity) {
        return false;
    }
    const uint64_t size = identity->bars[static_cast<std::size_t>(*bar)].size;
    return address >= *base && uint64_t{address} < *base + size;
}

} // namespace keldro::pci
