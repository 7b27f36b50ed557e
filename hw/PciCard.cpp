/*
 * Reads and writes the registers of a PCI device and services its interrupts. An access first goes
 * through Reach, which turns a Region into an opened BAR and checks the bounds. An access outside
 * the region leaves a journal note, while a device failure is reported as a fault. ReadRegion and
 * WriteRegion pass the failure up as nullopt or false, and the card's read methods turn nullopt
 * into all ones. The interrupt service from MakeService takes the same path and shares the device
 * and the setup with the card.
 */
#include "PciCard.h"

#include "Report.h"

#include <algorithm>
#include <cstdio>

namespace hw {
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

void NoteOutside(const PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                 bool write)
{
    // snprintf cuts a longer text to 159 characters, so a long device name shortens the note but
    // cannot overrun the buffer.
    char text[160];
    std::snprintf(text, sizeof text, "%s: %s of %u bytes at 0x%X is outside %s",
                  device.name().c_str(), write ? "write" : "read", bytes,
                  static_cast<unsigned>(offset), RegionName(region).c_str());
    Note("OutOfRegion", text);
}

// The open region and whether the access fits; nothing when it does not.
const PciRegion *Reach(PciDevice &device, const Region &region, uint32_t offset, unsigned bytes,
                       bool write)
{
    std::string error;
    const auto bar = device.BarOf(region, error);
    const PciRegion *open = bar ? device.Open(*bar, error) : nullptr;
    // The error text tells two failures apart. With a text, the device failed and a fault is
    // reported; a null region without one counts as an access outside the region and gets the note
    // below.
    if (open == nullptr && !error.empty()) {
        ReportFault(device.name(), error);
        return nullptr;
    }
    if (open == nullptr || !open->Fits(offset, bytes)) {
        NoteOutside(device, region, offset, bytes, write);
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
    // Without a BAR or an identity this falls through to the byte read at the end, which goes
    // through Reach itself and reports what is wrong there, so the error text here can be dropped.
    if (bar && identity && !identity->bars[static_cast<std::size_t>(*bar)].io) {
        // Offset 0x1E, for example, reads the word at 0x1C and shifts it right by 16 bits, which
        // leaves byte 2 of that word. A failed read gives 0xFF.
        const auto word = ReadRegion(device, region, offset & ~3u, 4);
        return static_cast<uint8_t>(word ? *word >> (8 * (offset & 3u)) : 0xFFu);
    }
    return static_cast<uint8_t>(ReadRegion(device, region, offset, 1).value_or(0xFF));
}

// Runs around each interrupt of the card, outside the bank's lock.
UioInterrupts::Service MakeService(std::shared_ptr<PciDevice> device,
                                   std::shared_ptr<const RealCardSetup> setup)
{
    // The lambda holds its own shared pointers, so the device and the setup stay alive as long as
    // the service does, even if the card is gone. Opened only unmasks, Backlog only samples the
    // ports, and Interrupt samples, acknowledges and then unmasks.
    return [device, setup](sim::CosInputs &inputs, uint32_t groups, UioInterrupts::Phase phase) {
        const PciCardSetup &pci = setup->pci;
        if (phase != UioInterrupts::Phase::Opened) {
            const Region region = pci.cosRegion.value_or(pci.ports);
            // Three ports per group, limited by the configured list and by the room in inputs.
            // With 15 configured ports, 2 groups sample at most the first 6. Inputs beyond the
            // count keep their old values.
            const std::size_t ports =
                std::min({pci.cosPorts.size(), inputs.size(), 3 * std::size_t{groups}});
            for (std::size_t port = 0; port < ports; ++port) {
                inputs[port] = ReadCosPort(*device, region, pci.cosPorts[port]);
            }
        }
        if (phase == UioInterrupts::Phase::Backlog) {
            return;
        }
        // The ports were sampled above, before these steps, so no acknowledge write can disturb
        // the values handed to the caller.
        if (phase == UioInterrupts::Phase::Interrupt) {
            for (const AcknowledgeStep &step : pci.acknowledge) {
                std::optional<uint32_t> value = step.value;
                if (step.read) {
                    const auto read = ReadRegion(*device, step.region, *step.read, step.bytes);
                    // A fixed value wins over the one read, and the read is still done for its
                    // effect on the card. Without a fixed value the register's content is written
                    // back; if that read failed, the write is skipped.
                    value = step.value ? step.value : read;
                }
                if (step.write && value) {
                    WriteRegion(*device, step.region, *step.write, step.bytes, *value);
                }
            }
        }
        std::string error;
        // Unmasking comes last because INTx is level-triggered: while the card still asserts the
        // line, an unmasked interrupt would fire again at once. It is tried even if an acknowledge
        // step failed.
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

// Creates the device first and delegates, so that the interrupt waits and the card use one and the
// same object. setup.real must be set, as it is dereferenced here without a check.
PciCard::PciCard(const sim::CardSetup &setup)
    : PciCard(setup, std::make_shared<PciDevice>(setup.real->pci.address))
{
}

// The base class is built before device_, so the lambda and MakeService copy the pointer before it
// is moved from. Keep the move in the member initializer. Without 'uio' the waits get an empty
// Locate.
PciCard::PciCard(const sim::CardSetup &setup, std::shared_ptr<PciDevice> device)
    : RealCard(setup, std::make_shared<UioInterrupts>(
                          device->name(),
                          setup.real->pci.uio ? UioInterrupts::Locate([device](std::string &error) {
                              return device->UioNode(error);
                          })
                                              : UioInterrupts::Locate(),
                          MakeService(device, setup.real))),
      device_(std::move(device)), setup_(setup.real)
{
}

std::optional<uint32_t> PciCard::Base(std::string &error)
{
    // A base from the bank file is returned without touching the device, so it also works for a
    // card that has no I/O BAR.
    if (setup_->baseGiven) {
        return base();
    }
    const auto bar = device_->BarOf({Region::Kind::FirstIo, 0}, error);
    const auto identity = bar ? device_->Identity(error) : std::nullopt;
    if (!identity) {
        // This compares the whole error text, so rewording the message where it is produced would
        // silently drop the hint.
        if (error == "the device has no I/O BAR") {
            error += ": give the card a 'base' in the bank file";
        }
        return std::nullopt;
    }
    return static_cast<uint32_t>(identity->bars[static_cast<std::size_t>(*bar)].start);
}

bool PciCard::Query(uint32_t &deviceId, uint32_t &base, std::string &name)
{
    std::string error;
    // The identity is needed even when the bank file gives all three values, so the query fails
    // for a device that cannot be read. The output parameters are set only after both lookups have
    // succeeded.
    const auto identity = device_->Identity(error);
    if (!identity) {
        ReportFault(device_->name(), error);
        return false;
    }
    const auto found = Base(error);
    if (!found) {
        ReportFault(device_->name(), error);
        return false;
    }
    deviceId = setup_->deviceIdGiven ? this->deviceId() : identity->device;
    base = *found;
    if (setup_->nameGiven) {
        name = this->name();
    } else {
        char text[48];
        std::snprintf(text, sizeof text, "PCI %s %04x:%04x", device_->name().c_str(),
                      unsigned{identity->vendor}, unsigned{identity->device});
        name = text;
    }
    return true;
}

uint32_t PciCard::ReadPort(uint32_t offset, sim::Width width)
{
    // The numeric value of the width is passed on as the number of bytes.
    return ReadRegion(*device_, setup_->pci.ports, offset, static_cast<unsigned>(width))
        .value_or(sim::AllOnes(width));
}

bool PciCard::WritePort(uint32_t offset, sim::Width width, uint32_t value)
{
    return WriteRegion(*device_, setup_->pci.ports, offset, static_cast<unsigned>(width), value);
}

uint32_t PciCard::ReadBar(uint8_t bar, uint32_t offset, sim::Width width)
{
    // BAR numbers start at 1 and the array at 0, so BAR 1 uses bars[0]. This check keeps the index
    // within the three entries.
    if (bar < 1 || bar > 3) {
        return sim::AllOnes(width);
    }
    return ReadRegion(*device_, setup_->pci.bars[bar - 1u], offset, static_cast<unsigned>(width))
        .value_or(sim::AllOnes(width));
}

bool PciCard::WriteBar(uint8_t bar, uint32_t offset, sim::Width width, uint32_t value)
{
    if (bar < 1 || bar > 3) {
        return false;
    }
    return WriteRegion(*device_, setup_->pci.bars[bar - 1u], offset, static_cast<unsigned>(width),
                       value);
}

bool PciCard::HoldsAddress(uint32_t address)
{
    // Quiet: InPortB asks every card, and only the one that answers matters.
    std::string error;
    // Each lookup runs only if the one before it succeeded, and any failure simply means that the
    // address is not this card's.
    const auto base = Base(error);
    const auto bar = base ? device_->BarOf(setup_->pci.ports, error) : std::nullopt;
    const auto identity = bar ? device_->Identity(error) : std::nullopt;
    if (!identity) {
        return false;
    }
    const uint64_t size = identity->bars[static_cast<std::size_t>(*bar)].size;
    // The sum is done in 64 bits, so a range that ends at the top of the 32-bit space does not
    // wrap to 0. With base 0xE000 and size 0x40, 0xE03F is held and 0xE040 is not.
    return address >= *base && uint64_t{address} < *base + size;
}

} // namespace hw
