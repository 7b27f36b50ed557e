/*
 * Turns the real-device keys of a TOML bank file into card setups and checks the finished bank.
 * CardDraft::Read takes one key at a time and stores its value, noting line numbers for later
 * messages. CardDraft::Finish then checks that the keys of one card belong together and fills in
 * card.real, and CheckBank compares the cards with each other. Bad input is thrown as a KeyFault
 * with a line number and a message, so callers of the small readers get only valid values.
 */
#include "RealCardKeys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace hw {
namespace {

// Being noreturn, this lets callers use a pointer straight after their null check and lets
// ReadRegion end without a return statement.
[[noreturn]] void Fail(const toml::node &node, std::string message)
{
    throw KeyFault{node.source().begin.line, std::move(message)};
}

std::string Quoted(std::string_view key)
{
    return "'" + std::string(key) + "'";
}

uint32_t Unsigned32(const toml::node &node, std::string_view key)
{
    const auto *value = node.as_integer();
    // TOML integers are signed 64-bit, so both bounds are tested before the cast. Otherwise -1
    // would turn into 0xFFFFFFFF and 0x100000000 into 0.
    if (value == nullptr || value->get() < 0 ||
        value->get() > std::numeric_limits<uint32_t>::max()) {
        Fail(node, Quoted(key) + " must be an integer from 0 to 0xFFFFFFFF");
    }
    return static_cast<uint32_t>(value->get());
}

bool Boolean(const toml::node &node, std::string_view key)
{
    const auto *value = node.as_boolean();
    if (value == nullptr) {
        Fail(node, Quoted(key) + " must be true or false");
    }
    return value->get();
}

// The reference points into the parsed document, so it is valid only while the node lives.
const std::string &Text(const toml::node &node, std::string_view key, std::string_view what)
{
    const auto *value = node.as_string();
    if (value == nullptr) {
        Fail(node, Quoted(key) + " must be " + std::string(what));
    }
    return value->get();
}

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
    // The length is tested first, so text[3] exists. "bar3" gives BAR 3, while "bar6", "bar10" and
    // "BAR0" end in the error below.
    if (text.size() == 4 && text.starts_with("bar") && text[3] >= '0' && text[3] <= '5') {
        return {Region::Kind::Bar, static_cast<uint8_t>(text[3] - '0')};
    }
    Fail(node, Quoted(key) + " must be " + std::string(kWhat));
}

const toml::array &Array(const toml::node &node, std::string_view key, std::string_view what)
{
    const auto *array = node.as_array();
    if (array == nullptr) {
        Fail(node, Quoted(key) + " must be " + std::string(what));
    }
    return *array;
}

std::array<Region, 3> ReadBars(const toml::node &node)
{
    const toml::array &array = Array(node, "bars", "a list of 3 regions, for BAR numbers 1 to 3");
    // The position in the list stands for the BAR number less one: the first entry serves BAR
    // number 1. All three must therefore be present, and an unused one is written as "none".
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
    // Ports come in groups of three, five groups at most. An empty list needs its own test because
    // 0 % 3 is 0, and Finish would take it for a missing key and put in the defaults.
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
    AcknowledgeStep step;
    // Tells a missing region from region = "none", which is accepted.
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
            // The file gives the width in bits and the step stores bytes: 32 becomes 4.
            step.bytes = static_cast<uint8_t>(width->get() / 8);
        } else {
            Fail(value, "unknown key '" + std::string(name) + "' in an 'acknowledge' step");
        }
    }
    // These checks wait until the loop is done, because the keys of a table may come in any order.
    if (!hasRegion) {
        Fail(node, "an 'acknowledge' step has no 'region'");
    }
    if (!step.read && !step.write) {
        Fail(node, "an 'acknowledge' step needs 'read', 'write' or both");
    }
    // With 'read' and no 'value', the value read is the one written back. A step with neither has
    // nothing to write.
    if (step.write && !step.read && !step.value) {
        Fail(node, "an 'acknowledge' step that writes without reading needs a 'value'");
    }
    return step;
}

// Keeps the steps in file order, which is the order the interrupt service runs them in. An empty
// list is allowed and means that no step is run.
std::vector<AcknowledgeStep> ReadAcknowledge(const toml::node &node)
{
    const toml::array &array = Array(node, "acknowledge", "a list of steps");
    std::vector<AcknowledgeStep> steps;
    for (const toml::node &element : array) {
        steps.push_back(ReadStep(element));
    }
    return steps;
}

// "/dev/watchdog" or "/dev/watchdogN", N of 1 to 3 digits; its sysfs name.
std::optional<std::string> WatchdogName(std::string_view path)
{
    constexpr std::string_view kPrefix = "/dev/watchdog";
    if (!path.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view number = path.substr(kPrefix.size());
    if (number.empty()) {
        // The plain path has no number and stands for the first watchdog.
        return "watchdog0";
    }
    // A leading zero is refused, so a device has only one numbered spelling: "/dev/watchdog7"
    // gives "watchdog7", but "/dev/watchdog07" gives nothing. A single "0" passes.
    if (number.size() > 3 ||
        !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }) ||
        (number.size() > 1 && number[0] == '0')) {
        return std::nullopt;
    }
    return "watchdog" + std::string(number);
}

// I/O ranges the port edition's InPortB reaches, for the overlap check.
struct Range
{
    uint64_t start;
    uint64_t end; // one past
    std::size_t card;
};

// Sizes in bytes, counted from a card's base. A simulated card at 0x2A0 covers 0x2A0 to 0x2BF, a
// watchdog there 0x2A0 to 0x2A7.
constexpr uint32_t kSimulatedIoSize = 0x20;
constexpr uint32_t kWatchdogIoSize = 8;

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The folder that holds a file, following the file's links.
std::string FolderOf(const std::string &path)
{
    char resolved[PATH_MAX];
    // If the path cannot be resolved, it is used as given. "/etc/bank.toml" gives "/etc",
    // "/bank.toml" gives "/", and a bare unresolved "bank.toml" gives ".".
    std::string full = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    const auto slash = full.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : full.substr(0, slash);
}

// Returns the reason to refuse the path, or nothing if owner and mode pass. stat follows links, so
// it is the target that is checked. A path that cannot be checked is refused too.
std::optional<std::string> LooseBecause(const std::string &path, const char *what)
{
    struct stat info
    {
    };
    if (stat(path.c_str(), &info) != 0) {
        return "cannot check " + std::string(what) + " " + path + ": " + std::strerror(errno);
    }
    if (info.st_uid != 0 && info.st_uid != getuid()) {
        return std::string(what) + " " + path +
               " is owned by another user; a bank file that names real devices must be "
               "owned by you or root";
    }
    // Either write bit is enough to refuse: mode 0664 fails on the group bit, 0644 passes.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(what) + " " + path +
               " is writable by group or others; a bank file that names real devices must not "
               "be (chmod go-w " +
               path + ")";
    }
    return std::nullopt;
}

} // namespace

std::vector<uint32_t> DefaultCosPorts()
{
    std::vector<uint32_t> ports;
    for (uint32_t group = 0; group < 5; ++group) {
        for (uint32_t port = 0; port < 3; ++port) {
            // Gives 0, 1, 2, then 4, 5, 6 and so on up to 16, 17, 18: 15 offsets, leaving out the
            // fourth of each group.
            ports.push_back(4 * group + port);
        }
    }
    return ports;
}

// Returns false for a key it does not know, leaving that to the caller, and throws if a known key
// has a bad value. Whether keys fit together is left to Finish, since the other keys may not have
// been read yet.
bool CardDraft::Read(std::string_view key, const toml::node &node)
{
    const auto line = node.source().begin.line;
    if (key == "pci") {
        const std::string &text =
            Text(node, key, "a PCI address DDDD:BB:DD.F such as \"0000:00:04.0\"");
        pci_ = ParsePciAddress(text);
        if (!pci_) {
            Fail(node, "'pci' must be a PCI address DDDD:BB:DD.F such as \"0000:00:04.0\"");
        }
        kindLine_ = line;
    } else if (key == "watchdog") {
        const std::string &text = Text(node, key, "\"/dev/watchdog\" or \"/dev/watchdogN\"");
        const auto name = WatchdogName(text);
        if (!name) {
            Fail(node, "'watchdog' must be \"/dev/watchdog\" or \"/dev/watchdogN\"");
        }
        watchdog_ = WatchdogCardSetup{text, *name, false};
        kindLine_ = line;
    } else if (key == "accept_restart") {
        // Kept apart from watchdog_, because this key may be read before 'watchdog', whose branch
        // replaces the whole setup. Finish joins the two.
        acceptRestart_ = Boolean(node, key);
        watchdogOnly_.emplace_back(key, line);
    } else if (key == "ports") {
        pciKeys_.ports = ReadRegion(node, key);
    } else if (key == "bars") {
        pciKeys_.bars = ReadBars(node);
    } else if (key == "interrupts") {
        const std::string &text = Text(node, key, "\"uio\" or \"none\"");
        if (text != "uio" && text != "none") {
            Fail(node, "'interrupts' must be \"uio\" or \"none\"");
        }
        pciKeys_.uio = text == "uio";
    } else if (key == "acknowledge") {
        pciKeys_.acknowledge = ReadAcknowledge(node);
    } else if (key == "cos_region") {
        pciKeys_.cosRegion = ReadRegion(node, key);
    } else if (key == "cos_ports") {
        pciKeys_.cosPorts = ReadCosPorts(node);
    } else {
        return false;
    }
    // Any key handled above and not named here counts as a PCI key. A new key for watchdog cards
    // must be added to this condition, or Finish will reject it on a watchdog card.
    if (key != "pci" && key != "watchdog" && key != "accept_restart") {
        pciOnly_.emplace_back(key, line);
    }
    return true;
}

void CardDraft::Finish(const toml::table &table, const CommonKeys &given, sim::CardSetup &card)
{
    const auto cardLine = table.source().begin.line;
    auto fail = [](toml::source_index line, std::string message) {
        throw KeyFault{line, std::move(message)};
    };
    // kindLine_ holds the line of whichever of the two keys was read last.
    if (pci_ && watchdog_) {
        fail(kindLine_, "a [[card]] is either a PCI card ('pci') or a watchdog ('watchdog'), "
                        "not both");
    }
    if (!pci_ && !watchdog_) {
        // A card with neither key is a simulated one: it may not carry real-card keys, and
        // card.real is left as it was.
        for (const auto &keys : {pciOnly_, watchdogOnly_}) {
            if (!keys.empty()) {
                fail(keys.front().second, Quoted(keys.front().first) +
                                              " is a key of real cards; this [[card]] has "
                                              "neither 'pci' nor 'watchdog'");
            }
        }
        return;
    }
    const auto &wrongKeys = pci_ ? watchdogOnly_ : pciOnly_;
    if (!wrongKeys.empty()) {
        fail(wrongKeys.front().second, Quoted(wrongKeys.front().first) + " is not a key of " +
                                           (pci_ ? "a PCI card" : "a watchdog card"));
    }
    if (given.temperature) {
        fail(cardLine, "'temperature' is only for simulated cards");
    }
    auto real = std::make_shared<RealCardSetup>();
    // These flags record what the bank file gave, so that PciCard knows which values to take from
    // the file and which to ask the device for.
    real->nameGiven = given.name;
    real->deviceIdGiven = given.device;
    real->baseGiven = given.base;
    real->line = static_cast<uint32_t>(cardLine);
    if (pci_) {
        real->type = RealCardSetup::Type::Pci;
        real->pci = pciKeys_;
        // The address goes in after the copy, which overwrites the whole pci struct.
        real->pci.address = *pci_;
        if (real->pci.cosPorts.empty()) {
            real->pci.cosPorts = DefaultCosPorts();
        }
    } else {
        if (!given.base) {
            fail(cardLine, "a watchdog [[card]] has no 'base'");
        }
        real->type = RealCardSetup::Type::Watchdog;
        real->watchdog = *watchdog_;
        real->watchdog.acceptRestart = acceptRestart_;
        // The default goes into the card's own setup, while deviceIdGiven stays false.
        if (!given.device) {
            card.deviceId = 0x3F80;
        }
    }
    // Set last, after every check that can throw, so a rejected card is not left with a
    // half-filled real setup.
    card.real = std::move(real);
}

bool ReadBankKey(std::string_view key, const toml::node &node, sim::BankSetup &bank)
{
    if (key != "allow_reboot") {
        return false;
    }
    bank.allowReboot = Boolean(node, key);
    return true;
}

void CheckBank(const sim::BankSetup &bank, const std::string &path)
{
    // A bank of simulated cards only skips both the file check and the overlap check.
    const bool anyReal = std::ranges::any_of(
        bank.cards, [](const sim::CardSetup &card) { return card.real != nullptr; });
    if (!anyReal) {
        return;
    }
    for (const auto &[file, what] :
         {std::pair{path, "file"}, std::pair{FolderOf(path), "folder"}}) {
        if (auto loose = LooseBecause(file, what)) {
            throw KeyFault{0, *loose};
        }
    }
    // Ranges known from the file: simulated cards and watchdogs. A PCI
    // card's own I/O BAR is known only once the card is first used.
    std::vector<Range> ranges;
    for (std::size_t index = 0; index < bank.cards.size(); ++index) {
        const sim::CardSetup &card = bank.cards[index];
        if (card.real == nullptr) {
            ranges.push_back({card.base, uint64_t{card.base} + kSimulatedIoSize, index});
        } else if (card.real->type == RealCardSetup::Type::Watchdog) {
            ranges.push_back({card.base, uint64_t{card.base} + kWatchdogIoSize, index});
        }
    }
    // At least one of the two cards must be real, or at.real would be null. The loop below makes
    // sure of this by skipping pairs of simulated cards.
    auto reportAt = [&](std::size_t a, std::size_t b) {
        // At the line of the real card of the two.
        const sim::CardSetup &at = bank.cards[a].real != nullptr ? bank.cards[a] : bank.cards[b];
        return static_cast<toml::source_index>(at.real->line);
    };
    for (std::size_t index = 0; index < bank.cards.size(); ++index) {
        const sim::CardSetup &card = bank.cards[index];
        // Testing only the base is enough for two cards with known ranges, because when ranges
        // overlap, one of them starts inside the other. A simulated card at 0x298 reaches 0x2B7,
        // so a watchdog at 0x2A0 is caught on its own turn.
        for (const Range &range : ranges) {
            if (range.card == index || card.base < range.start || card.base >= range.end) {
                continue;
            }
            const sim::CardSetup &other = bank.cards[range.card];
            if (card.real == nullptr && other.real == nullptr) {
                continue; // simulated cards may share addresses, as they always could
            }
            // Only PCI cards are skipped here, as Finish demands a base for watchdogs. Without a
            // given base, card.base says nothing about where the card really is.
            if (card.real != nullptr && !card.real->baseGiven) {
                continue;
            }
            // The end is stored as one past the last address, so the message takes 1 off to show
            // the last one in use.
            throw KeyFault{reportAt(index, range.card),
                           "base " + Hex(card.base) + " of card " + std::to_string(index) +
                               " lies in the I/O range of card " + std::to_string(range.card) +
                               " (" + Hex(range.start) + " to " + Hex(range.end - 1) + ")"};
        }
    }
}

} // namespace hw
