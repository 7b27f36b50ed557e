/*
 * Wraps the KELDRO functions and the library's journal for the commands: it turns the text naming
 * a card into a CardRef, sends register accesses to the function for their BAR and width, and
 * formats numbers, times and faults. FindCard lists the bank anew through ListCards on each call,
 * and the index it returns is what the register calls take. FaultWatch and JournalKeeper both draw
 * on the journal: the first counts faults from its construction on, so make it before the calls it
 * is to watch, and the second writes out the whole journal when destroyed. Lookups that fail throw
 * CouldNotRun with a cause and a remedy.
 */
#include "CardCalls.h"

#include "Command.h"

#include <KELDRO.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <keldro/Control.h>
#include <keldro/sim/Control.h>

namespace keldrocards {
namespace {

// Counted in KeldroChar units, not bytes: ListCards sizes its buffer with it and passes the same
// number as the buffer's size.
constexpr uint32_t kNameCapacity = 256;
// Eight hex digits fill a uint32_t, so the shift in ParseHex cannot push a significant digit out.
constexpr int kMaxSignificantDigits = 8;

#if !defined(KELDRO_BAR_EDITION)
// Expects a code point up to 0x10FFFF that is no surrogate, which DecodeName sees to. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string &text, char32_t code)
{
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    if (code < 0x80) {
        text += byte(code);
    } else if (code < 0x800) {
        text += byte(0xC0 | (code >> 6));
        text += byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += byte(0xE0 | (code >> 12));
        text += byte(0x80 | ((code >> 6) & 0x3F));
        text += byte(0x80 | (code & 0x3F));
    } else {
        text += byte(0xF0 | (code >> 18));
        text += byte(0x80 | ((code >> 12) & 0x3F));
        text += byte(0x80 | ((code >> 6) & 0x3F));
        text += byte(0x80 | (code & 0x3F));
    }
}
#endif

// The port edition's library hands out UTF-16, the BAR edition's UTF-8.
std::string DecodeName(const KeldroChar *name, std::size_t length)
{
#if defined(KELDRO_BAR_EDITION)
    return std::string(name, length);
#else
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        char32_t code = name[i];
        // The test of i + 1 keeps a first half at the very end of the name from reading past it;
        // it then falls to the replacement character below.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length && name[i + 1] >= 0xDC00 &&
            name[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips
            // the second half, which would otherwise be decoded again as a lone one.
            code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD; // a lone half of a pair
        }
        AppendUtf8(text, code);
    }
    return text;
#endif
}

std::optional<int32_t> CardNumber(std::string_view text)
{
    int32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be a number: "2x", "-1", an empty text and a value beyond int32_t all
    // give nothing, and FindCard then takes the text as a name.
    if (error != std::errc() || end != text.data() + text.size() || number < 0) {
        return std::nullopt;
    }
    return number;
}

std::string CardList(const std::vector<CardRef> &cards)
{
    std::string list;
    for (const CardRef &card : cards) {
        list += (list.empty() ? "" : ", ") + std::to_string(card.index) + " \"" + card.name + "\"";
    }
    return list.empty() ? "none" : list;
}

std::optional<keldro::sim::KnownDevice> Known(uint32_t deviceId)
{
    for (const keldro::sim::KnownDevice &device : keldro::sim::KnownDevices()) {
        if (device.deviceId == deviceId) {
            return device;
        }
    }
    return std::nullopt;
}

} // namespace

std::vector<CardRef> ListCards()
{
    std::vector<CardRef> cards;
    const int32_t count = GetNumCards();
    for (int32_t i = 0; i < count; ++i) {
        // Zero-filled, so a query that fails without writing a name leaves an empty one.
        std::array<KeldroChar, kNameCapacity> buffer{};
        uint32_t nameSize = kNameCapacity;
        CardRef card;
        card.index = i;
        // A card that fails the query stays in the list, so positions still match the library's
        // card numbers.
        card.queried = QueryCardInfo(i, &card.deviceId, &card.base, &nameSize, buffer.data()) != 0;
        // As the window reads it: a C string within the size reported.
        const uint32_t length = nameSize <= 1 ? 0 : std::min(nameSize - 1, kNameCapacity - 1);
        // The reported size counts the terminator: 6 allows five characters, 0 or 1 none (which
        // also keeps 0 - 1 from wrapping), and 300 is cut to 255. An earlier zero ends the name
        // sooner.
        const auto end = std::find(buffer.begin(), buffer.begin() + length, KeldroChar{});
        card.name = DecodeName(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
        cards.push_back(std::move(card));
    }
    return cards;
}

CardRef FindCard(std::string_view text)
{
    const std::vector<CardRef> cards = ListCards();
    const std::optional<int32_t> number = CardNumber(text);
    // A text that parses as a number is compared with the index alone, so a card named "2" is not
    // found by that name. Of several cards with the same name, the first in the bank wins.
    const auto found = std::find_if(cards.begin(), cards.end(), [&](const CardRef &card) {
        return number ? card.index == *number : card.name == text;
    });
    if (found == cards.end()) {
        throw CouldNotRun("the bank has no card " + std::string(number ? "" : "named ") + "'" +
                              std::string(text) + "' (its cards: " + CardList(cards) + ")",
                          "name a card by its number or name, as listed here or as the "
                          "window shows it; the bank file is the one KELDRO_BANK or the "
                          "default lookup finds");
    }
    // Callers rely on deviceId and base, which are only filled in by a query that succeeded.
    if (!found->queried) {
        throw CouldNotRun("card " + std::to_string(found->index) +
                              " does not answer QueryCardInfo (its device cannot tell; see the "
                              "journal or stderr for why)",
                          "run 'keldro-cards check' to see what stops the card");
    }
    return *found;
}

keldro::BankSetup ServedBank()
{
    std::string error;
    std::optional<keldro::BankSetup> bank = keldro::ServedBankSetup(error);
    if (!bank) {
        throw CouldNotRun("the bank file cannot be read: " + error,
                          "run 'keldro-cards check' and mend the file");
    }
    return std::move(*bank);
}

std::string DeviceIdentity(const keldro::BankSetup &bank, int32_t card)
{
    // The sign is tested before the cast, which would turn -1 into a huge index. A card without a
    // device yields the same empty text as one out of range.
    if (card < 0 || static_cast<std::size_t>(card) >= bank.cards.size()) {
        return {};
    }
    const auto &device = bank.cards[static_cast<std::size_t>(card)].device;
    return device != nullptr ? device->identity : std::string();
}

std::optional<uint32_t> ParseHex(std::string_view text)
{
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    int significant = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return std::nullopt;
        }
        // Leading zeros are not counted: "0x0000000012" is 0x12, while "123456789" has nine
        // significant digits and is refused.
        if (significant > 0 || digit != 0) {
            ++significant;
        }
        if (significant > kMaxSignificantDigits) {
            return std::nullopt;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

std::string RegisterText(uint32_t value, unsigned widthBits)
{
    // The width sets a minimum of digits and cuts nothing: 5 at 8 bits is "05", but 0x1FF at 8
    // bits prints as "1FF", so pass the value through Limited first if it may be wider.
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", static_cast<int>(widthBits / 4), value);
    return text;
}

std::string Hex(uint64_t value, int digits)
{
    // Lower case, with digits as a minimum: 0x1F gives "0x1f" for 1 and "0x001f" for 4.
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return text;
}

uint32_t Limited(uint32_t value, unsigned widthBits)
{
    // Shifting a 32-bit one by 32 is undefined, hence the separate case for full width. At 8 bits
    // 0x1FF becomes 0xFF.
    return widthBits >= 32 ? value : value & ((1u << widthBits) - 1);
}

std::string RegisterAccess::Function(bool write) const
{
    // Must stay in step with the switches in ReadRegister and WriteRegister, since this name is
    // only text: the 16-bit port functions have no suffix, and widths other than 8 and 16 count as
    // 32.
    const char *suffix = widthBits == 8 ? "B" : widthBits == 16 ? "" : "L";
    if (bar) {
        return std::string(write ? "OutBAR" : "InBAR") + std::to_string(widthBits);
    }
    return std::string(write ? "RelOutPort" : "RelInPort") + suffix;
}

uint32_t ReadRegister(int32_t card, const RegisterAccess &access, uint32_t offset)
{
    if (access.bar) {
        const uint8_t bar = *access.bar;
        switch (access.widthBits) {
        case 8:
            return InBAR8(card, bar, offset);
        case 16:
            return InBAR16(card, bar, offset);
        default:
            return InBAR32(card, bar, offset);
        }
    }
    switch (access.widthBits) {
    case 8:
        return RelInPortB(card, offset);
    case 16:
        return RelInPort(card, offset);
    default:
        return RelInPortL(card, offset);
    }
}

bool WriteRegister(int32_t card, const RegisterAccess &access, uint32_t offset, uint32_t value)
{
    // The value is handed on unmasked; Limited gives what a narrower write carries.
    if (access.bar) {
        const uint8_t bar = *access.bar;
        switch (access.widthBits) {
        case 8:
            return OutBAR8(card, bar, offset, value) != 0;
        case 16:
            return OutBAR16(card, bar, offset, value) != 0;
        default:
            return OutBAR32(card, bar, offset, value) != 0;
        }
    }
    switch (access.widthBits) {
    case 8:
        return RelOutPortB(card, offset, value) != 0;
    case 16:
        return RelOutPort(card, offset, value) != 0;
    default:
        return RelOutPortL(card, offset, value) != 0;
    }
}

int CosGroups(uint32_t deviceId)
{
    const auto known = Known(deviceId);
    // An identifier missing from the library's table counts as a card without COS groups.
    return known ? known->cosGroups : 0;
}

bool IsWatchdog(uint32_t deviceId)
{
    const auto known = Known(deviceId);
    return known && known->watchdog;
}

bool WatchdogRunning(const CardRef &card)
{
#if defined(KELDRO_BAR_EDITION)
    // Here the offset is relative to the card, while the port edition below needs an absolute
    // port, so card.base must come from a successful query.
    return (RelInPortB(card.index, 4) & 1u) != 0;
#else
    return (InPortB(card.base + 4) & 1u) != 0;
#endif
}

FaultWatch::FaultWatch() : before_(keldro::CallCount("DeviceFault")) {}

std::vector<std::string> FaultWatch::Faults() const
{
    const std::size_t now = keldro::CallCount("DeviceFault");
    if (now == before_) {
        return {};
    }
    std::vector<std::string> faults;
    const std::vector<keldro::Call> calls = keldro::Journal();
    // Walks back from the newest entry until it has as many faults as were added, then restores
    // their order. With 2 faults at the start and 5 now, it takes the last three.
    for (auto call = calls.rbegin(); call != calls.rend() && faults.size() < now - before_;
         ++call) {
        if (call->function == "DeviceFault") {
            faults.push_back(call->args);
        }
    }
    std::reverse(faults.begin(), faults.end());
    return faults;
}

void FaultWatch::ThrowIfAny(const CardRef &card) const
{
    const std::vector<std::string> faults = Faults();
    if (faults.empty()) {
        return;
    }
    const std::string &fault = faults.front();
    // Busy is told from refused by the wording of the fault alone, so a changed wording would turn
    // a busy card into a refused one.
    const bool busy = fault.find("held by another process") != std::string::npos ||
                      fault.find("another program holds") != std::string::npos;
    throw CouldNotRun("card " + std::to_string(card.index) + " is " + (busy ? "busy" : "refused") +
                          ": " + fault,
                      busy ? "end the program that holds it (the window or another run), then "
                             "try again"
                           : "run 'keldro-cards check' to see what stops the card");
}

JournalKeeper::~JournalKeeper()
{
    if (!file_.open()) {
        return;
    }
    std::string text;
    for (const keldro::Call &call : keldro::Journal()) {
        text += call.function + "(" + call.args + ")\n";
    }
    // A failed write is reported on stderr and not thrown, because this destructor also runs while
    // an exception such as CouldNotRun unwinds the stack.
    if (std::string why; !file_.Write(text, why)) {
        std::fprintf(stderr, "keldro-cards: cannot write the journal: %s\n", why.c_str());
    }
}

std::string IsoTime(std::chrono::system_clock::time_point when)
{
    const auto since = when.time_since_epoch();
    const std::time_t seconds =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    // The remainder within the second, which strftime cannot print: 1500 ms after the epoch gives
    // "1970-01-01T00:00:01.500Z".
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03dZ", text, static_cast<int>(millis));
    return full;
}

} // namespace keldrocards
