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

// The open region and whether the access fits; nothing when it does not.
const PciRegion *Reach(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                       bool write)
{
    std::string error;
    const auto bar = device.BarOf(region, error);
    const PciRegion *open = bar ? device.Open(*bar, error) : nullptr;
    if (open == nullptr && !error.empty()) {
        ReportFault(device.name(), error);
        return nullptr;
    }
    if (open == nullptr || !open->Fits(offset, bytes)) {
        NoteOutOfRegion(device.name(), RegionName(region), offset, bytes, write);
        return nullptr;
    }
    return open;
}

// A change-of-state port is a byte register, but memory-mapped registers
// often answer only 32-bit reads (narrower ones read 0): on a memory BAR the
// port is its byte of the aligned 32-bit word.
uint8_t ReadCosPort(PciDevice &device, const Region &region, uint32_t offset)
{
    std::string error;
    const auto bar = device.BarOf(region, error);
    const auto identity = device.Identity(error);
    if (bar && identity && !identity->bars[static_cast<std::size_t>(*bar)].io) {
        const auto word = ReadRegion(device, region, offset & ~3u, 4);
        return static_cast<uint8_t>(word ? *word >> (8 * (offset & 3u)) : 0xFFu);
    }
    return static_cast<uint8_t>(ReadRegion(device, region, offset, 1).value_or(0xFF));
}

// Runs around each interrupt of the card, outside the bank's lock.
UioInterrupts::Service MakeService(std::shared_ptr<PciDevice> device,
                                   std::shared_ptr<const PciCardSetup> setup)
{
    return [device, setup](CosInputs &inputs, uint32_t groups, UioInterrupts::Phase phase) {
        const PciCardSetup &pci = *setup;
        if (phase != UioInterrupts::Phase::Opened) {
            const Region region = pci.cosRegion.value_or(pci.ports);
            const std::size_t ports =
                std::min({pci.cosPorts.size(), inputs.size(), 3 * std::size_t{groups}});
            for (std::size_t port = 0; port < ports; ++port) {
                inputs[port] = ReadCosPort(*device, region, pci.cosPorts[port]);
            }
        }
        if (phase == UioInterrupts::Phase::Backlog) {
            return;
        }
        if (phase == UioInterrupts::Phase::Interrupt) {
            for (const AcknowledgeStep &step : pci.acknowledge) {
                std::optional<uint32_t> value = step.value;
                if (step.read) {
                    const auto read = ReadRegion(*device, step.region, *step.read, step.bytes);
                    value = step.value ? step.value : read;
                }
                if (step.write && value) {
                    WriteRegion(*device, step.region, *step.write, step.bytes, *value);
                }
            }
        }
        std::string error;
        if (!device->UnmaskIntx(error)) {
            ReportFault(device->name(), error);
        }
    };
}

} // namespace

std::optional<uint32_t> ReadRegion(PciDevice &device, const Region &region, uint32_t offset,
                                   unsigned bytes)
{
    const PciRegion *open = Reach(device, region, offset, bytes, false);
    uint32_t value = 0;
    std::string error;
    if (open == nullptr) {
        return std::nullopt;
    }
    if (!open->Read(offset, bytes, value, error)) {
        ReportFault(device.name(), error);
        return std::nullopt;
    }
    return value;
}

bool WriteRegion(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                 uint32_t value)
{
    const PciRegion *open = Reach(device, region, offset, bytes, true);
    std::string error;
    if (open == nullptr) {
        return false;
    }
    if (!open->Write(offset, bytes, value, error)) {
        ReportFault(device.name(), error);
        return false;
    }
    return true;
}

PciCard::PciCard(const CardSetup &card, const PciCardSetup &setup)
    : PciCard(card, setup, std::make_shared<PciDevice>(setup.address))
{
}

PciCard::PciCard(const CardSetup &card, const PciCardSetup &setup,
                 std::shared_ptr<PciDevice> device)
    : Card(card), device_(std::move(device)), setup_(std::make_shared<PciCardSetup>(setup))
{
    UioInterrupts::Locate locate;
    if (setup_->uio) {
        locate = [device = device_](std::string &error) { return device->UioNode(error); };
    }
    waits_ = std::make_shared<UioInterrupts>(device_->name(), std::move(locate),
                                             MakeService(device_, setup_));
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
