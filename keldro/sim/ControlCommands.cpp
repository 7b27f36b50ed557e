/*
 * Turns one line of request text into an answer for the simulated cards. Execute hands the line to
 * Run, which splits it into words, finds the command in a table, checks the argument count and
 * calls the handler. Handlers read their words with the strict parsers at the top and act through
 * the functions of Control.h. Any refusal is thrown as a RequestError and ends up as one ERROR
 * line; success ends in an OK line, after data lines starting with "- " where there are some.
 * FindCard drops the bank's lock before a handler acts, so handlers check the outcome again.
 */
#include "ControlCommands.h"

#include "Clock.h"
#include "Control.h"
#include "ControlPath.h"
#include "CosCard.h"
#include "DeviceTable.h"
#include "WatchdogCard.h"
#include "Watchdogs.h"
#include "keldro/Bank.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <span>
#include <unistd.h>
#include <vector>

namespace keldro::sim::control {
namespace {

// A request refused with the reason the client is given.
struct RequestError
{
    // Sent to the client after "ERROR ", so it has to stay a single line.
    std::string message;
};

// Being noreturn lets a function end in a refusal without a return value, as Switch and Watchdog
// do, and lets FindCard use its pointers after the check.
[[noreturn]] void Refuse(std::string message)
{
    throw RequestError{std::move(message)};
}

using Words = std::span<const std::string_view>;

// The words are views into line, so its text must outlive them. Runs of spaces count as one:
// "RAISE  2 5 " gives RAISE, 2 and 5. No word is ever empty.
std::vector<std::string_view> SplitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        // Only trailing spaces are left.
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        // The last word has no space after it, so find gives npos; the minimum turns that into the
        // length of the rest, which remove_prefix needs as its upper limit.
        const auto end = std::min(line.find(' '), line.size());
        words.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return words;
}

std::string Quoted(std::string_view word)
{
    return "'" + std::string(word) + "'";
}

// Decimal, or hexadecimal after "0x"; the whole word, within max.
uint64_t Unsigned(std::string_view word, uint64_t max, std::string_view what)
{
    // Kept whole for the refusal, since the "0x" is cut from word below.
    const std::string_view given = word;
    int base = 10;
    // from_chars does not take the prefix itself, so it is removed here. A bare "0x" is too short
    // for this branch; it is read as decimal, stops at the x and is refused.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        word.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    // The end check refuses trailing text such as "12a", and error covers both a missing number
    // and one beyond 64 bits. A minus sign is refused too, as from_chars takes none for an
    // unsigned type.
    if (word.empty() || error != std::errc{} || end != word.data() + word.size() || value > max) {
        Refuse(std::string(what) + " must be a number from 0 to " + std::to_string(max) + ", not " +
               Quoted(given));
    }
    return value;
}

double Real(std::string_view word, double min, double max, std::string_view what)
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars also reads "inf" and "nan". The isfinite test is needed because a NaN compares
    // false with both limits and would pass them. Both limits are themselves allowed.
    if (word.empty() || error != std::errc{} || end != word.data() + word.size() ||
        !std::isfinite(value) || value < min || value > max) {
        char limits[64];
        std::snprintf(limits, sizeof limits, "%g to %g", min, max);
        Refuse(std::string(what) + " must be a number from " + limits + ", not " + Quoted(word));
    }
    return value;
}

bool Switch(std::string_view word)
{
    if (word == "on") {
        return true;
    }
    if (word == "off") {
        return false;
    }
    Refuse("expected on or off, not " + Quoted(word));
}

std::string Hex(uint32_t value, int digits)
{
    char text[16];
    // digits is a minimum: with 2, the value 5 gives "05" while 0x123 still gives "123". A 32-bit
    // value needs at most 8 digits, so the small widths used here fit the buffer.
    std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
    return text;
}

// Card names come from bank files: keep each answer line one line.
std::string Printable(std::string_view text)
{
    std::string result(text);
    // The cast matters where char is signed: bytes from 0x80 up would count as below 0x20 and
    // UTF-8 names would turn into question marks. Tabs are replaced as well, which keeps a name
    // from adding a field to the row Identity builds.
    std::ranges::replace_if(
        result, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return result;
}

// Facts copied out of the card while the bank is locked, so a handler can use them afterwards
// without holding a pointer to the card. groups stays 0 for a card that is not a CosCard.
struct CardLook
{
    CardKind kind = CardKind::Generic;
    int groups = 0;
};

// The card a request names, looked up in the bank as it is now.
std::pair<int32_t, CardLook> FindCard(std::string_view word)
{
    const auto card = static_cast<int32_t>(Unsigned(word, INT32_MAX, "the card"));
    // Held until the return, as found and simulated point into the bank. It must be free again
    // before the handler calls functions that lock the bank themselves.
    auto bank = Bank::Instance().Lock();
    const Card *found = bank.CardAt(card);
    if (found == nullptr) {
        Refuse("there is no card " + std::to_string(card) + " (the bank has " +
               std::to_string(bank.CardCount()) + ")");
    }
    const auto *simulated = dynamic_cast<const SimulatedCard *>(found);
    if (simulated == nullptr) {
        Refuse("card " + std::to_string(card) +
               " is a real device: keldro-sim drives simulated cards only");
    }
    CardLook look{simulated->kind(), 0};
    if (const auto *cos = dynamic_cast<const CosCard *>(simulated)) {
        look.groups = cos->groups();
    }
    return {card, look};
}

const char *KindName(CardKind kind)
{
    switch (kind) {
    case CardKind::ChangeOfState:
        return "cos";
    case CardKind::Watchdog:
        return "watchdog";
    case CardKind::Generic:
        break;
    }
    return "generic";
}

// A card as the window shows it: the device identifier and name that
// QueryCardInfo gives (for a real card, those of the device unless its bank
// entry names them) and the kind that identifier stands for. A card whose
// query fails shows its bank entry's.
std::string Identity(int32_t index, Card &card)
{
    const std::optional<CardInfo> info = card.Query();
    const uint32_t deviceId = info ? info->deviceId : card.deviceId();
    const auto *simulated = dynamic_cast<const SimulatedCard *>(&card);
    const CardKind kind = simulated != nullptr ? simulated->kind() : LookUpDevice(deviceId).kind;
    // Fields are separated by tabs: index, kind, device identifier, base, name. Cards adds one
    // more for the interrupts and the state.
    return std::to_string(index) + "\t" + KindName(kind) + "\t" + Hex(deviceId, 4) + "\t" +
           Hex(info ? info->base : card.base(), 3) + "\t" +
           Printable(info ? info->name : card.name());
}

std::string Ok(std::string_view summary = {})
{
    return summary.empty() ? "OK\n" : "OK " + std::string(summary) + "\n";
}

// Checked once more after the lookup: the bank may have changed between.
void Require(bool done, int32_t card)
{
    if (!done) {
        Refuse("card " + std::to_string(card) + " refused the request");
    }
}

// ---- the commands -------------------------------------------------------

Answer Hello(Words)
{
    // The program name comes last, so spaces in it cannot shift the version or the process id.
    return {Ok("keldro-sim " + std::to_string(kProtocolVersion) + " " + std::to_string(getpid()) +
               " " + Printable(program_invocation_short_name)),
            std::nullopt};
}

// The caller holds the bank's lock, shown by the Access it passes. The text starts with "; "
// because it is appended to a row; a card of neither special kind adds nothing.
std::string KindState(Bank::Access &bank, int32_t index, Card &card)
{
    std::string state;
    if (auto *cos = dynamic_cast<CosCard *>(&card)) {
        const int groups = cos->groups();
        state = "; inputs";
        for (int group = 0; group < groups; ++group) {
            state += group == 0 ? " " : " | ";
            for (uint32_t port = 0; port < 3; ++port) {
                // Groups lie four offsets apart and the first three are read: group 1 is at 4, 5
                // and 6, and offset 7 is skipped.
                const auto offset = 4 * static_cast<uint32_t>(group) + port;
                state += (port == 0 ? "" : " ") +
                         Hex(cos->ReadWindow(Window::Io, offset, Width::Byte), 2);
            }
        }
    } else if (const WatchdogCard *watchdog = SettledWatchdog(bank, index, Now())) {
        const uint8_t status = watchdog->Status(Now());
        state = "; status " + Hex(status, 2);
        state += (status & WatchdogCard::kStatusRunning) != 0 ? " running" : " stopped";
        if ((status & WatchdogCard::kStatusTimedOut) != 0) {
            state += ", timed out";
        }
        const double celsius = watchdog->Temperature();
        char temperature[32];
        std::snprintf(temperature, sizeof temperature, "%.1f", celsius);
        // NaN stands for a missing sensor; the number formatted above is then left unused.
        state += std::isnan(celsius) ? "; no temperature sensor"
                                     : std::string("; temperature ") + temperature + " C";
    }
    return state;
}

// Works in two passes. The first collects what needs the bank's lock into rows, the second adds
// the interrupt figures once the lock is released, so the two halves of a line come from slightly
// different moments.
Answer Cards(Words)
{
    struct Row
    {
        std::string identity;
        std::string kindState;
    };
    std::vector<Row> rows;
    std::string text;
    {
        auto bank = Bank::Instance().Lock();
        // Why there are no cards, for a program started where stderr is
        // not seen.
        if (!bank.BankFileError().empty()) {
            // This line carries no tabs and is not in the count: a bank file error with no cards
            // gives "- " and the reason, then "OK 0 cards".
            text = "- " + Printable(bank.BankFileError()) + "\n";
        }
        for (int32_t index = 0; index < bank.CardCount(); ++index) {
            Card &card = *bank.CardAt(index); // index < CardCount()
            rows.push_back({Identity(index, card), KindState(bank, index, card)});
        }
    }
    // The interrupt figures take the bank's lock themselves.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto card = static_cast<int32_t>(index);
        text += "- " + rows[index].identity + "\tinterrupts latched " +
                std::to_string(LatchedInterrupts(card)) + ", delivered " +
                std::to_string(DeliveredInterrupts(card)) +
                (WaitPending(card) ? ", wait pending" : ", no wait") + rows[index].kindState + "\n";
    }
    return {text + Ok(std::to_string(rows.size()) + " cards"), std::nullopt};
}

Answer ShowJournal(Words args)
{
    const std::vector<Call> calls = Journal();
    // Without an argument the whole journal is shown. A count above its size is cut down to it,
    // which keeps the start iterator below within the vector.
    std::size_t shown = calls.size();
    if (!args.empty()) {
        shown =
            std::min(shown, static_cast<std::size_t>(Unsigned(args[0], UINT32_MAX, "the count")));
    }
    std::string text;
    // Starts at the last entries but keeps the journal's order: with 10 calls, "JOURNAL 3" prints
    // entries 8, 9 and 10, then "OK 3 of 10 calls".
    for (auto call = calls.end() - static_cast<std::ptrdiff_t>(shown); call != calls.end();
         ++call) {
        text += "- " + call->function + "(" + call->args + ")\n";
    }
    return {text + Ok(std::to_string(shown) + " of " + std::to_string(calls.size()) + " calls"),
            std::nullopt};
}

Answer ClearCalls(Words)
{
    ClearJournal();
    return {Ok("journal cleared"), std::nullopt};
}

Answer Raise(Words args)
{
    // look is not needed here; the call serves to refuse an unknown or real card with a precise
    // reason.
    const auto [card, look] = FindCard(args[0]);
    const auto count = static_cast<uint32_t>(Unsigned(args[1], UINT32_MAX, "the count"));
    Require(RaiseInterrupts(card, count), card);
    return {Ok("raised " + std::to_string(count) + " on card " + std::to_string(card)),
            std::nullopt};
}

constexpr double kMaxRate = 1e6;
// One day. The limit also keeps the conversion to clock ticks in Rate far from overflow: 86400 s
// is 8.64e13 ns, and 64 bits hold about 9.2e18.
constexpr double kMaxSeconds = 86400.0;

Answer Rate(Words args)
{
    const auto [card, look] = FindCard(args[0]);
    const double perSecond = Real(args[1], 0.0, kMaxRate, "the rate");
    // Read before the rate is set, so a bad duration is refused with the card unchanged.
    const std::optional<double> seconds =
        args.size() > 2 ? std::optional(Real(args[2], 0.0, kMaxSeconds, "the duration"))
                        : std::nullopt;
    Require(SetInterruptRate(card, perSecond), card);
    // Timed from the moment the source runs, so it runs the whole time.
    RateChange change{card, std::nullopt};
    // This only notes the time to stop; the source is not stopped here. The change goes back with
    // the answer even without a duration, stopAt then being empty, so the caller of Execute learns
    // of each new rate.
    if (seconds) {
        // The host's clock rather than Now(), which stands still while the manual clock is in use.
        change.stopAt = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(*seconds));
    }
    return {Ok("card " + std::to_string(card) + " raises " + std::string(args[1]) + " per second" +
               (seconds ? " for " + std::string(args[2]) + " s" : "")),
            change};
}

Answer Storm(Words args)
{
    const auto [card, look] = FindCard(args[0]);
    const bool on = Switch(args[1]);
    Require(SetStorm(card, on), card);
    return {Ok(std::string("storm ") + (on ? "on" : "off") + " on card " + std::to_string(card)),
            std::nullopt};
}

Answer Cos(Words args)
{
    const auto [card, look] = FindCard(args[0]);
    if (look.kind != CardKind::ChangeOfState) {
        Refuse("card " + std::to_string(card) + " is not a change-of-state card");
    }
    // The kind check above must come first: with groups at 0, groups - 1 would become the largest
    // 64-bit number and let any group through. For a card of 2 groups the limit is 1.
    const auto group = static_cast<uint32_t>(
        Unsigned(args[1], static_cast<uint64_t>(look.groups - 1), "the group"));
    // All three bytes are read before any is applied, so a bad one leaves the inputs as they were.
    // They are args[2] to args[4], present because the table asks for exactly five arguments.
    std::array<uint8_t, 3> ports{};
    for (std::size_t port = 0; port < ports.size(); ++port) {
        ports[port] = static_cast<uint8_t>(Unsigned(args[2 + port], 0xFF, "a port byte"));
    }
    Require(SetCosInputs(card, group, ports[0], ports[1], ports[2]), card);
    return {Ok("card " + std::to_string(card) + " group " + std::to_string(group) + " inputs " +
               Hex(ports[0], 2) + " " + Hex(ports[1], 2) + " " + Hex(ports[2], 2)),
            std::nullopt};
}

Answer Fault(Words args)
{
    const auto [card, look] = FindCard(args[0]);
    const auto code = static_cast<uint32_t>(Unsigned(args[1], UINT32_MAX, "the error code"));
    // Unsigned accepts 0, but as a last-error code it stands for success.
    if (code == 0) {
        Refuse("the error code must not be 0");
    }
    Require(InjectWaitFault(card, code), card);
    return {Ok("the next wait on card " + std::to_string(card) + " fails with error " +
               std::to_string(code)),
            std::nullopt};
}

Answer RefuseAbort(Words args)
{
    const auto [card, look] = FindCard(args[0]);
    const bool on = Switch(args[1]);
    Require(SetAbortRefused(card, on), card);
    return {Ok(std::string("card ") + std::to_string(card) +
               (on ? " refuses aborts" : " accepts aborts")),
            std::nullopt};
}

// Shared by the command table and by Watchdog's own refusal, since the table can only check the
// number of arguments.
constexpr std::string_view kWatchdogUsage =
    "WATCHDOG card TEMP celsius|none, WATCHDOG card STATUS value|auto or WATCHDOG card EXPIRE";
// Absolute zero in Celsius.
constexpr double kLowestTemperature = -273.15;
constexpr double kHighestTemperature = 1000.0;

// Each form is matched by its word and its exact argument count, so "TEMP" without a value or
// "EXPIRE" with one falls through to the usage refusal at the end.
Answer Watchdog(Words args)
{
    const auto [card, look] = FindCard(args[0]);
    if (look.kind != CardKind::Watchdog) {
        Refuse("card " + std::to_string(card) + " is not a watchdog card");
    }
    const std::string_view what = args[1];
    const std::string name = "card " + std::to_string(card);
    if (what == "EXPIRE" && args.size() == 2) {
        // A count that is not running is an ordinary case here, so it gets its own message instead
        // of the general one from Require.
        if (!ExpireWatchdog(card)) {
            Refuse("the watchdog of " + name + " is not running");
        }
        return {Ok("the watchdog of " + name + " expired"), std::nullopt};
    }
    if (what == "TEMP" && args.size() == 3) {
        // Left empty for "none", which tells SetWatchdogTemperature that no sensor is fitted.
        std::optional<double> celsius;
        if (args[2] != "none") {
            celsius = Real(args[2], kLowestTemperature, kHighestTemperature, "the temperature");
        }
        Require(SetWatchdogTemperature(card, celsius), card);
        return {Ok(name + (celsius ? " reads " + std::string(args[2]) + " C" : " has no sensor")),
                std::nullopt};
    }
    if (what == "STATUS" && args.size() == 3) {
        // Left empty for "auto", which gives the card its own status back.
        std::optional<uint32_t> status;
        if (args[2] != "auto") {
            status = static_cast<uint32_t>(Unsigned(args[2], UINT32_MAX, "the status"));
        }
        Require(SetWatchdogStatus(card, status), card);
        // The answer shows the status in hexadecimal however it was given: "STATUS 16" is answered
        // with 10.
        return {
            Ok(name + (status ? " reports status " + Hex(*status, 2) : " reports its own status")),
            std::nullopt};
    }
    Refuse("usage: " + std::string(kWatchdogUsage));
}

struct Command
{
    std::string_view name;
    // Both limits leave out the command word. Run checks them before calling run, which is why
    // handlers index their first minArgs arguments unchecked and test the size only for optional
    // ones.
    std::size_t minArgs;
    std::size_t maxArgs;
    std::string_view usage;
    Answer (*run)(Words);
};

// Names are matched exactly, capitals included. A handler must not read beyond the minimum given
// here without looking at args.size().
constexpr std::array kCommands{
    Command{"HELLO", 0, 0, "HELLO", Hello},
    Command{"CARDS", 0, 0, "CARDS", Cards},
    Command{"JOURNAL", 0, 1, "JOURNAL [count]", ShowJournal},
    Command{"CLEAR-JOURNAL", 0, 0, "CLEAR-JOURNAL", ClearCalls},
    Command{"RAISE", 2, 2, "RAISE card count", Raise},
    Command{"RATE", 2, 3, "RATE card per-second [seconds]", Rate},
    Command{"STORM", 2, 2, "STORM card on|off", Storm},
    Command{"COS", 5, 5, "COS card group a b c", Cos},
    Command{"FAULT", 2, 2, "FAULT card error-code", Fault},
    Command{"REFUSE-ABORT", 2, 2, "REFUSE-ABORT card on|off", RefuseAbort},
    Command{"WATCHDOG", 2, 3, kWatchdogUsage, Watchdog},
};

Answer Run(std::string_view request)
{
    if (!request.empty() && request.back() == '\r') {
        request.remove_suffix(1); // a line typed at a terminal program
    }
    // Bytes above 0x7E are refused whether char is signed (they are negative) or not. Tabs and
    // line breaks are refused too, so SplitWords need only know spaces, and a word quoted in a
    // refusal cannot break the answer line. The carriage return has to go before this test.
    if (std::ranges::any_of(request, [](char c) { return c < 0x20 || c > 0x7E; })) {
        Refuse("malformed request: only printable ASCII is understood");
    }
    const std::vector<std::string_view> words = SplitWords(request);
    if (words.empty()) {
        Refuse("empty request");
    }
    const auto command = std::ranges::find(kCommands, words[0], &Command::name);
    if (command == kCommands.end()) {
        Refuse("unknown command " + Quoted(words[0]));
    }
    // A view of words without the command, valid until this function returns; handlers copy what
    // they put in the answer.
    const Words args = Words(words).subspan(1);
    if (args.size() < command->minArgs || args.size() > command->maxArgs) {
        Refuse("usage: " + std::string(command->usage));
    }
    return command->run(args);
}

} // namespace

std::string ErrorAnswer(std::string_view message)
{
    return "ERROR " + std::string(message) + "\n";
}

// RequestError does not derive from std::exception, so it needs its own handler; its message is
// the client's own mistake explained. Other standard exceptions, such as a failed allocation, are
// marked as an internal fault. Neither kind of error answer carries a rate change.
Answer Execute(std::string_view request)
{
    try {
        return Run(request);
    } catch (const RequestError &error) {
        return {ErrorAnswer(error.message), std::nullopt};
    } catch (const std::exception &error) {
        return {ErrorAnswer(std::string("internal fault: ") + error.what()), std::nullopt};
    }
}

} // namespace keldro::sim::control
