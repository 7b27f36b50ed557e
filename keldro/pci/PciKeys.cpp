/*
 * Turns the TOML values of one PCI card's bank file entry into a PciCardSetup. PciKeys::Read takes
 * one key at a time, passes its value to the matching reader and stores the result; the readers
 * check shape and range and report a fault through Fail, which does not return. Finish then copies
 * what was collected, adds the address and fills in the default ports. It needs an earlier
 * successful read of 'pci', since it uses the address without checking for it.
 */
#include "PciKeys.h"

#include <cstdio>
#include <memory>

namespace keldro::pci {
namespace {

// Matches exactly, case included: "bar3" gives {Bar, 3}, while "bar6" and "BAR0" are faults. The
// key only serves the messages, so several keys can share this reader.
Region ReadRegion(const toml::node &node, std::string_view key)
{
    constexpr std::string_view kWhat = "\"io\", \"bar0\" to \"bar5\" or \"none\"";
    const std::string &text = Text(node, key, kWhat);
    if (text == "io") {
        return {Region::Kind::FirstIo, 0};
    }
    if (text == "none") {
        return {};
    }
    // The length test comes first, so that the fourth character exists when it is read and nothing
    // may follow the digit.
    if (text.size() == 4 && text.starts_with("bar") && text[3] >= '0' && text[3] <= '5') {
        return {Region::Kind::Bar, static_cast<uint8_t>(text[3] - '0')};
    }
    Fail(node, Quoted(key) + " must be " + std::string(kWhat));
}

std::array<Region, 3> ReadBars(const toml::node &node)
{
    const toml::array &array = Array(node, "bars", "a list of 3 regions, for BAR numbers 1 to 3");
    // The list is positional, entry 0 standing for BAR number 1, so all three must be there; an
    // unused one is written as "none".
    if (array.size() != 3) {
        Fail(node, "'bars' must be a list of 3 regions, for BAR numbers 1 to 3");
    }
    std::array<Region, 3> bars{};
    for (std::size_t index = 0; index < 3; ++index) {
        bars[index] = ReadRegion(array[index], "bars");
    }
    return bars;
}

std::vector<uint32_t> ReadCosPorts(const toml::node &node)
{
    const toml::array &array = Array(node, "cos_ports", "a list of 3, 6, 9, 12 or 15 offsets");
    // Ports come in groups of three, up to five groups, hence the multiples of 3 up to 15.
    // Refusing an empty list also matters to Finish, which takes an empty cosPorts to mean that
    // the key was not given.
    if (array.empty() || array.size() % 3 != 0 || array.size() > 15) {
        Fail(node, "'cos_ports' must be a list of 3, 6, 9, 12 or 15 offsets");
    }
    std::vector<uint32_t> ports;
    for (const toml::node &element : array) {
        ports.push_back(Unsigned32(element, "cos_ports"));
    }
    return ports;
}

AcknowledgeStep ReadStep(const toml::node &node)
{
    const auto *table = node.as_table();
    if (table == nullptr) {
        Fail(node, "each 'acknowledge' step must be a table such as "
                   "{ region = \"bar0\", read = 0x24, write = 0x64 }");
    }
    // Keys may come in any order, so the rules that tie them together are checked only after the
    // loop.
    AcknowledgeStep step;
    bool hasRegion = false;
    for (const auto &[key, value] : *table) {
        const std::string_view name = key.str();
        if (name == "region") {
            step.region = ReadRegion(value, name);
            hasRegion = true;
        } else if (name == "read") {
            step.read = Unsigned32(value, name);
        } else if (name == "write") {
            step.write = Unsigned32(value, name);
        } else if (name == "value") {
            step.value = Unsigned32(value, name);
        } else if (name == "width") {
            const auto *width = value.as_integer();
            if (width == nullptr ||
                (width->get() != 8 && width->get() != 16 && width->get() != 32)) {
                Fail(value, "'width' must be 8, 16 or 32");
            }
            // The file gives the width in bits and the step keeps bytes: 16 becomes 2. Without the
            // key, the step keeps its default.
            step.bytes = static_cast<uint8_t>(width->get() / 8);
        } else {
            Fail(value, "unknown key '" + std::string(name) + "' in an 'acknowledge' step");
        }
    }
    if (!hasRegion) {
        Fail(node, "an 'acknowledge' step has no 'region'");
    }
    if (!step.read && !step.write) {
        Fail(node, "an 'acknowledge' step needs 'read', 'write' or both");
    }
    // With a 'read' beside the 'write', 'value' may be left out. A step with only region and write
    // = 0x64 is refused; adding value = 1 makes it pass.
    if (step.write && !step.read && !step.value) {
        Fail(node, "an 'acknowledge' step that writes without reading needs a 'value'");
    }
    return step;
}

InterruptMode ReadInterrupts(const toml::node &node, std::string_view key)
{
    constexpr std::string_view kWhat = "\"auto\", \"intx\", \"msi\", \"msix\" or \"none\"";
    const std::string &text = Text(node, key, kWhat);
    // "uio", the name from before vfio-pci was served, takes INTx on either driver.
    if (text == "uio") {
        return InterruptMode::Intx;
    }
    // Compares with the names InterruptModeName gives, the same ones DescribePciCard reports, so a
    // mode is spelled alike going in and coming out. A new mode must be added to this list to be
    // accepted.
    for (const InterruptMode mode : {InterruptMode::Auto, InterruptMode::Intx, InterruptMode::Msi,
                                     InterruptMode::Msix, InterruptMode::None}) {
        if (text == InterruptModeName(mode)) {
            return mode;
        }
    }
    Fail(node, "'interrupts' must be " + std::string(kWhat));
}

std::vector<AcknowledgeStep> ReadAcknowledge(const toml::node &node)
{
    const toml::array &array = Array(node, "acknowledge", "a list of steps");
    std::vector<AcknowledgeStep> steps;
    for (const toml::node &element : array) {
        steps.push_back(ReadStep(element));
    }
    return steps;
}

} // namespace

std::vector<uint32_t> DefaultCosPorts()
{
    std::vector<uint32_t> ports;
    for (uint32_t group = 0; group < 5; ++group) {
        for (uint32_t port = 0; port < 3; ++port) {
            // Each group takes three offsets and skips the fourth: group 0 gives 0, 1, 2, group 1
            // gives 4, 5, 6, and group 4 ends the list with 16, 17, 18.
            ports.push_back(4 * group + port);
        }
    }
    return ports;
}

// An unknown key returns false and leaves the object unchanged, so the caller can try it
// elsewhere. A faulty value throws before its line is recorded.
bool PciKeys::Read(std::string_view key, const toml::node &node)
{
    const auto line = node.source().begin.line;
    if (key == "pci") {
        const std::string &text =
            Text(node, key, "a PCI address DDDD:BB:DD.F such as \"0000:00:04.0\"");
        address_ = ParsePciAddress(text);
        if (!address_) {
            Fail(node, "'pci' must be a PCI address DDDD:BB:DD.F such as \"0000:00:04.0\"");
        }
        // The line of 'pci' is kept apart from the others, so that the kind of card can be told
        // from it alone.
        kindLine_ = line;
        return true;
    }
    if (key == "ports") {
        keys_.ports = ReadRegion(node, key);
    } else if (key == "bars") {
        keys_.bars = ReadBars(node);
    } else if (key == "interrupts") {
        keys_.interrupts = ReadInterrupts(node, key);
    } else if (key == "acknowledge") {
        keys_.acknowledge = ReadAcknowledge(node);
    } else if (key == "cos_region") {
        keys_.cosRegion = ReadRegion(node, key);
    } else if (key == "cos_ports") {
        keys_.cosPorts = ReadCosPorts(node);
    } else {
        return false;
    }
    others_.emplace_back(key, line);
    return true;
}

std::shared_ptr<DeviceSetup> PciKeys::Finish(toml::source_index line) const
{
    // Works on a copy, so the collected keys stay as they were read. A missing cos_region is left
    // unset here; DescribePciCard falls back to the ports region for it.
    auto setup = std::make_shared<PciCardSetup>(keys_);
    setup->address = *address_;
    setup->identity = "PCI device " + setup->address.Text();
    // Reached for both "intx" and its older name "uio", which ReadInterrupts turns into the same
    // mode.
    if (setup->interrupts == InterruptMode::Intx && setup->acknowledge.empty()) {
        // Not a fault: an edge-like card needs none. A level-triggered one
        // would fire again at each unmask, an interrupt storm. Under "auto"
        // the device tells at first use (PciDevice).
        std::fprintf(stderr,
                     "libKELDRO: warning: the PCI card %s (bank file line %u) takes INTx "
                     "interrupts without 'acknowledge' steps; a card that holds its interrupt "
                     "until it is acknowledged fires again at once (docs/real-cards.md)\n",
                     setup->address.Text().c_str(), static_cast<unsigned>(line));
    }
    // Empty can only mean that the key was absent, since ReadCosPorts refuses an empty list.
    if (setup->cosPorts.empty()) {
        setup->cosPorts = DefaultCosPorts();
    }
    return setup;
}

} // namespace keldro::pci
