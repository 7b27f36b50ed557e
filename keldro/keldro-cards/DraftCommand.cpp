// draft: bank file entries for devices of this machine, which the library
// accepts as they stand; --append adds them to a bank file.
#include "BankAppend.h"
#include "BankView.h"
#include "Command.h"
#include "HardwareNames.h"
#include "Inventory.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <keldro/TrustedPath.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace keldrocards {
namespace {

namespace fs = std::filesystem;

// Turns PCI addresses and watchdog nodes into [[card]] entries and lets the library's own reader
// judge them before anything is shown or put in place. Draft looks up each target in an Inventory
// snapshot, refuses duplicates, and has DraftPci or DraftWatchdog write the text. All entries
// share one Ranges, filled first from the existing bank, so each base picked takes account of the
// ranges recorded before it. The joined text then goes through CheckDraft and is printed, or with
// --append is added to the old file's text and goes through ReplaceChecked.
struct DraftOptions
{
    std::vector<std::string> targets;
    std::string kind;
    std::string append;
};

// The I/O ranges the bank's cards hold, and those of the cards drafted so
// far, so a drafted base clears them all.
class Ranges
{
public:
    // Ranges are half-open, so the end is the first address not taken. An empty range is dropped
    // because the overlap test in Pick would still see it as a clash when it lies inside a
    // candidate.
    void Add(uint64_t start, uint64_t size)
    {
        if (size != 0) {
            taken_.emplace_back(start, start + size);
        }
    }

    // The first base from 0x1000, in steps of align, whose size bytes are
    // clear; then taken.
    uint32_t Pick(uint64_t size, uint64_t align)
    {
        // With 0x1000 to 0x10FF taken, a size of 0x100 and an align of 0x100, base 0x1000 overlaps
        // and 0x1100 is returned, since 0x1100 < 0x1100 is false. The arithmetic is 64-bit and the
        // limit is 4 GiB, so base + size cannot wrap and the result fits 32 bits. align must not
        // be 0, or the loop would not advance.
        for (uint64_t base = 0x1000; base + size <= 0x100000000ull; base += align) {
            const bool clear = std::none_of(taken_.begin(), taken_.end(), [&](const auto &range) {
                return base < range.second && range.first < base + size;
            });
            if (clear) {
                // Recorded at once, so the next card drafted in this run gets a different base.
                Add(base, size);
                return static_cast<uint32_t>(base);
            }
        }
        throw CouldNotRun("no base left clear of the bank's other cards",
                          "give this card a base of your own choice");
    }

private:
    std::vector<std::pair<uint64_t, uint64_t>> taken_;
};

// A memory-only card's I/O range as far as the port edition goes: a base
// of its own, this much apart from the next.
constexpr uint64_t kMemoryCardSpan = 0x100;
// A watchdog card serves 8 bytes from its base.
constexpr uint64_t kWatchdogSpan = 8;

// Null when the card has memory BARs only, or none; callers then fall back to a base from Ranges
// or to a memory region.
const Bar *FirstIoBar(const PciDevice &device)
{
    for (const Bar &bar : device.bars) {
        if (bar.io) {
            return &bar;
        }
    }
    return nullptr;
}

std::string Quote(const std::string &text)
{
    // JSON's string escapes are all TOML basic string escapes too.
    return JsonText(nlohmann::json(text));
}

// digits is a minimum width: 0xF becomes "0x000F", while 0x12345 keeps its five digits. The
// longest 32-bit value takes 11 characters with its terminator, which the buffer holds.
std::string HexUpper(uint32_t value, int digits = 4)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// An omitted --kind arrives as an empty string and gives nothing, which lets Draft apply a
// different default to PCI devices and to watchdogs.
std::optional<CardKind> KindOption(const std::string &kind)
{
    if (kind == "generic") {
        return CardKind::Generic;
    }
    if (kind == "cos") {
        return CardKind::Cos;
    }
    if (kind == "watchdog") {
        return CardKind::Watchdog;
    }
    return std::nullopt;
}

std::string KindComment(CardKind kind)
{
    switch (kind) {
    case CardKind::Cos:
        return "a change-of-state card, 1 port group";
    case CardKind::Watchdog:
        return "a watchdog card";
    case CardKind::Generic:
        // Generic leaves the switch for the return below, which also serves as the text for a
        // value without a case.
        break;
    }
    return "a generic card";
}

// The register region a card's ports reach: its first I/O BAR, else its
// first memory BAR.
std::string PortsRegion(const PciDevice &device)
{
    if (FirstIoBar(device) != nullptr) {
        return "io";
    }
    // Without an I/O BAR whatever is in bars is memory, so the first entry will do. It is named by
    // its BAR number, which need not be 0.
    return device.bars.empty() ? "none" : "bar" + std::to_string(device.bars.front().index);
}

// Writes one entry and records the card's I/O range, or a newly picked base, in ranges. The order
// in which targets are drafted therefore affects the bases they get.
std::string DraftPci(const PciDevice &device, const PciNames &names, CardKind kind, Ranges &ranges)
{
    std::ostringstream text;
    text << "[[card]]\n";
    text << "# " << device.address << " " << Hex4(device.vendor) << ":" << Hex4(device.device);
    if (const std::string name = FullName(names); !name.empty()) {
        text << " " << name;
    }
    text << "\n# " << BarsText(device.bars) << "; " << InterruptsText(device.interrupts) << "\n";
    text << "pci = " << Quote(device.address) << "\n";
    if (std::string name = FullName(names); !name.empty()) {
        if (name.size() > 255) {
            name.resize(255);
        }
        text << "name = " << Quote(name) << "\n";
    }
    text << "device = " << HexUpper(DeviceIdFor(kind, device.device)) << "  # " << KindComment(kind)
         << " in the window\n";

    const std::string ports = PortsRegion(device);
    if (const Bar *io = FirstIoBar(device)) {
        ranges.Add(io->start, io->size); // the card's base is this BAR's start
    } else {
        // A base line is written only for a card without an I/O BAR.
        text << "base = " << HexUpper(static_cast<uint32_t>(ranges.Pick(kMemoryCardSpan, 0x100)))
             << "  # no I/O BAR: a base clear of the other cards' ranges\n";
    }
    text << "ports = " << Quote(ports) << "\n";
    text << "bars = [";
    // The array has three places, filled in order with the BARs the card has and padded with none.
    // A card with BARs 0 and 2 gives ["bar0", "bar2", "none"].
    for (std::size_t index = 0; index < 3; ++index) {
        text << (index == 0 ? "" : ", ")
             << Quote(index < device.bars.size() ? "bar" + std::to_string(device.bars[index].index)
                                                 : "none");
    }
    text << "]\n";

    const Interrupts &irq = device.interrupts;
    // Compares optionals with 0, so a value that could not be read is not taken for absent:
    // interrupts become "none" only when all three are known to be zero.
    const bool none = irq.pin == 0 && irq.msiVectors == 0u && irq.msixVectors == 0u;
    text << "interrupts = " << (none ? "\"none\"  # the card has no interrupt" : "\"auto\"")
         << "\n";
    // INTx is what auto takes where the card has no MSI or MSI-X, and
    // always under uio_pci_generic.
    const bool messages = irq.msiVectors.value_or(0) > 0 || irq.msixVectors.value_or(0) > 0;
    // An unreadable pin counts as present. A card with pin 1 and 4 MSI vectors gets no hint under
    // vfio-pci, but does under uio_pci_generic. If nothing could be read, the hint is written.
    if (irq.pin.value_or(1) != 0 && !none && (!messages || device.driver == "uio_pci_generic")) {
        // Every line of the hint is a TOML comment, so it has no effect until the user fills in
        // the register and uncomments it.
        text << "# The card interrupts through INTx" << (messages ? " under uio_pci_generic" : "")
             << ". A card that holds its interrupt\n"
                "# line until it is acknowledged interrupts again at once after each unmask,\n"
                "# a storm: name the register that acknowledges it (docs/real-cards.md).\n"
                "# acknowledge = [ { region = "
             << Quote(ports == "none" ? "bar0" : ports)
             << ", read = 0x00, write = 0x00, width = 32 } ]\n";
    }
    // Unlike the acknowledge hint, cos_ports is a live line. Its three offsets match the single
    // port group that KindComment announces.
    if (kind == CardKind::Cos) {
        text << "# Ports A, B and C of group 0: the offsets of the card's input registers\n"
                "# in the ports region; change them to the card's own.\n"
                "cos_ports = [0x00, 0x01, 0x02]\n";
    }
    return text.str();
}

// Both acceptance settings are written as comments, so a fresh draft does not agree to a restart
// for the user; the check command reports them as missing until they are uncommented.
std::string DraftWatchdog(const KernelWatchdog &watchdog, CardKind kind, Ranges &ranges)
{
    std::ostringstream text;
    text << "[[card]]\n";
    text << "# " << watchdog.name << ": "
         << (watchdog.identity.empty() ? "no identity" : watchdog.identity);
    if (watchdog.timeout) {
        text << ", timeout " << *watchdog.timeout << " s";
    }
    text << "\n";
    text << "watchdog = " << Quote(watchdog.node) << "\n";
    text << "device = " << HexUpper(DeviceIdFor(kind, 0x3F80)) << "  # " << KindComment(kind)
         << " in the window\n";
    // Each card takes 8 bytes but bases go in steps of 0x10, so two watchdogs drafted with nothing
    // else taken get 0x1000 and 0x1010.
    text << "base = " << HexUpper(ranges.Pick(kWatchdogSpan, 0x10)) << "\n";
    text << "# WARNING: a started watchdog that is not petted in time restarts this\n"
            "# computer. Uncomment only if you accept that; without it WDGStart is refused.\n"
            "# accept_restart = true\n";
    // An unreadable nowayout is warned about as if it were set, the same rule that CheckWatchdog
    // applies.
    if (watchdog.nowayout.value_or(true)) {
        text << "# WARNING: "
             << (watchdog.nowayout ? "its driver has nowayout"
                                   : "whether its driver has nowayout cannot be read")
             << ": once started it cannot be\n"
                "# stopped, and restarts the computer unless petted for ever. Uncomment only\n"
                "# if you accept that too.\n"
                "# accept_nowayout = true\n";
    }
    return text.str();
}

// The ranges the bank's cards hold at their bases.
void AddBankRanges(const Bank &bank, const Inventory &inventory, Ranges &ranges)
{
    for (const BankCard &card : bank.cards) {
        if (card.ioSize) {
            ranges.Add(card.base, *card.ioSize);
            continue;
        }
        const PciDevice *device = card.pci ? inventory.Find(card.pci->address) : nullptr;
        const Bar *io = device != nullptr ? FirstIoBar(*device) : nullptr;
        if (card.baseGiven) {
            ranges.Add(card.base, io != nullptr ? io->size : kMemoryCardSpan);
        } else if (io != nullptr) {
            ranges.Add(io->start, io->size);
        }
    }
}

std::string ListedAs(const Bank &bank, const BankCard &card)
{
    return "card " + std::to_string(card.index) +
           (card.line != 0 ? " (line " + std::to_string(card.line) + ")" : "") + " of " + bank.path;
}

// A private folder for a draft checked without --append.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "keldro-cards.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchFolder()
    {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code error;
        if (!path_.empty()) {
            fs::remove_all(path_, error);
        }
    }
    // Two copies would both remove the same folder, so copying is ruled out.
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Every draft is read back by the library before it is shown.
void CheckDraft(const std::string &text)
{
    // Removed with its contents on each way out, including the throw for a refused draft.
    const ScratchFolder folder;
    if (folder.path().empty()) {
        throw CouldNotRun("cannot make a folder to check the draft in: " +
                              std::string(std::strerror(errno)),
                          "set TMPDIR to a folder you may write to");
    }
    const std::string path = folder.path() + "/bank.toml";
    {
        // The inner block closes the stream, which flushes it; otherwise ReadBank could see an
        // incomplete file.
        std::ofstream file(path);
        file << text;
    }
    // Sets the mode outright so that it does not depend on the user's umask.
    chmod(path.c_str(), 0600);
    std::string error;
    if (!ReadBank(path, error)) {
        throw CouldNotRun("the library does not accept the draft: " + error,
                          "a fault of keldro-cards; write the entry by hand meanwhile "
                          "(docs/real-cards.md)");
    }
}

struct Drafted
{
    std::string text;
    std::size_t cards = 0;
};

// The entries for the devices named, clear of the bank's cards if there is
// a bank.
Drafted DraftEntries(const DraftOptions &options, const Inventory &inventory,
                     const HardwareNames &names, const Bank *bank)
{
    Ranges ranges;
    if (bank != nullptr) {
        AddBankRanges(*bank, inventory, ranges);
    }

    std::vector<std::string> drafted;
    std::vector<std::string> entries;
    for (const std::string &target : options.targets) {
        if (target.starts_with("/dev/watchdog")) {
            const KernelWatchdog *watchdog = inventory.FindWatchdog(target);
            if (watchdog == nullptr) {
                throw CouldNotRun("no kernel watchdog " + target + " on this machine",
                                  "keldro-cards list shows the machine's watchdogs");
            }
            if (std::find(drafted.begin(), drafted.end(), watchdog->node) != drafted.end()) {
                throw CouldNotRun(target + " is named twice", "name each device once");
            }
            if (bank != nullptr) {
                if (const BankCard *card = CardOfWatchdog(*bank, watchdog->name)) {
                    throw CouldNotRun(target + " is already " + ListedAs(*bank, *card) +
                                          "; the library refuses a bank that lists a "
                                          "device twice",
                                      "leave it out, or change that card by hand");
                }
            }
            drafted.push_back(watchdog->node);
            const CardKind kind = KindOption(options.kind).value_or(CardKind::Watchdog);
            entries.push_back(DraftWatchdog(*watchdog, kind, ranges));
            continue;
        }
        const auto address = keldro::CanonicalPciAddress(target);
        if (!address) {
            throw CouldNotRun("'" + target +
                                  "' is neither a PCI address (DDDD:BB:DD.F) nor a kernel "
                                  "watchdog (/dev/watchdogN)",
                              "keldro-cards list shows both");
        }
        const PciDevice *device = inventory.Find(*address);
        if (device == nullptr) {
            throw CouldNotRun("no PCI device at " + *address + " on this machine",
                              "keldro-cards list shows the machine's devices");
        }
        if (std::find(drafted.begin(), drafted.end(), *address) != drafted.end()) {
            throw CouldNotRun(*address + " is named twice", "name each device once");
        }
        if (bank != nullptr) {
            if (const BankCard *card = CardOfPci(*bank, *address)) {
                throw CouldNotRun(*address + " is already " + ListedAs(*bank, *card) +
                                      "; the library refuses a bank that lists a device twice",
                                  "leave it out, or change that card by hand");
            }
        }
        drafted.push_back(*address);
        const PciNames pciNames = names.Pci(device->vendor, device->device, device->subsystemVendor,
                                            device->subsystemDevice, device->classCode);
        const CardKind kind = KindOption(options.kind).value_or(CardKind::Generic);
        entries.push_back(DraftPci(*device, pciNames, kind, ranges));
    }

    Drafted result;
    for (const std::string &entry : entries) {
        result.text += (result.text.empty() ? "" : "\n") + entry;
    }
    result.cards = entries.size();
    return result;
}

Exit Draft(const DraftOptions &options)
{
    const Inventory inventory = Inventory::Read();
    const HardwareNames names;

    if (options.append.empty()) {
        const Drafted drafted = DraftEntries(options, inventory, names, nullptr);
        CheckDraft(drafted.text);
        std::cout << drafted.text << std::flush;
        return Exit::Ok;
    }
    // Drafted anew on the bank as it is now when another append made the
    // file meanwhile.
    for (int round = 0; round < 100; ++round) {
        BankAppend target(options.append);
        const Drafted drafted =
            DraftEntries(options, inventory, names, target.bank() ? &*target.bank() : nullptr);
        std::string whole = target.text();
        if (!whole.empty() && !whole.ends_with('\n')) {
            whole += '\n';
        }
        whole += (whole.empty() ? "" : "\n") + drafted.text;
        if (!target.Replace(whole)) {
            continue;
        }
        std::cout << drafted.text << std::flush;
        std::cerr << "keldro-cards: " << drafted.cards << (drafted.cards == 1 ? " card" : " cards")
                  << " appended to " << options.append << "\n";
        return Exit::Ok;
    }
    throw CouldNotRun(options.append + " was made by others each time it was about to be",
                      "append again once nothing else keeps changing it");
}

} // namespace

void AddDraftCommand(CLI::App &app, Exit &exit)
{
    // Shared with the callback, which runs after this function has returned and still needs the
    // parsed values.
    auto options = std::make_shared<DraftOptions>();
    CLI::App *draft = app.add_subcommand(
        "draft", "Print bank file entries for devices, which the library accepts as they stand");
    draft
        ->add_option("device", options->targets,
                     "PCI addresses (DDDD:BB:DD.F) and kernel watchdogs (/dev/watchdogN)")
        ->required();
    // This list must agree with KindOption: a kind accepted here but unknown there would silently
    // become the default. Generic and cos are allowed for a watchdog too, and watchdog for a PCI
    // device.
    draft
        ->add_option("--kind", options->kind,
                     "The kind of card the window shows: generic (default for PCI devices), "
                     "cos (change of state) or watchdog (default for kernel watchdogs)")
        ->check(CLI::IsMember({"generic", "cos", "watchdog"}));
    draft->add_option("--append", options->append,
                      "Add the entries to this bank file, keeping its owner and mode; refuses "
                      "a device the bank already lists");
    draft->callback([options, &exit] { exit = Draft(*options); });
}

} // namespace keldrocards
