/*
 * Turns a TOML plan file into a Plan of cards and their checks, refusing the whole file at the
 * first fault. ReadPlan makes a Reader, whose Read loads and parses the text, then hands each
 * [[card]] to Card, which hands each of its checks to Check. These draw on small typed getters
 * that test type and range, and every refusal goes through Fail, which throws a PlanError with
 * path and line. Nothing here touches hardware; values are only checked and stored. The parsed
 * tree lives as long as Read runs, so what the Plan keeps is copied out of it.
 */
#include "Plan.h"

#include "Command.h"
#include "Files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <keldro/Inspect.h>
#include <keldro/Toml.h>
#include <set>

namespace keldrocards {
namespace {

// Far beyond any plan written by hand or generated for a bench.
constexpr std::size_t kMaxPlanSize = std::size_t{8} << 20;

// The line where the value begins, as the parser recorded it. Faults that belong to no line pass 0
// to Fail instead.
uint32_t LineOf(const toml::node &node)
{
    return static_cast<uint32_t>(node.source().begin.line);
}

// The reader of one plan file: each fault names the file and the line.
class Reader
{
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // Never returns, and callers count on it: they dereference pointers and optionals right after
    // a failed test has called it. A version that returned would let them run on with empty
    // values.
    [[noreturn]] void Fail(uint32_t line, const std::string &what) const
    {
        throw PlanError(path_, line, what);
    }

    // The value of a key the caller knows is there.
    const toml::node &At(const toml::table &table, std::string_view key) const
    {
        const toml::node *node = table.get(key);
        if (node == nullptr) {
            // Reported without a line, since an absent key has none. Callers who can name a better
            // line test contains() first and fail there themselves.
            Fail(0, "no '" + std::string(key) + "'");
        }
        return *node;
    }

    // Refuses keys beyond those allowed, at the key's line.
    void OnlyKeys(const toml::table &table, std::initializer_list<std::string_view> keys,
                  const std::string &where) const
    {
        // Run before or beside the getters so that a misspelt optional key is refused instead of
        // silently falling back to its default.
        for (auto &&[key, node] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
                Fail(LineOf(node), "unknown key '" + std::string(key.str()) + "' in " + where);
            }
        }
    }

    uint64_t Integer(const toml::table &table, std::string_view key, uint64_t low, uint64_t high,
                     const std::string &what) const
    {
        const toml::node &node = At(table, key);
        // value_exact converts nothing, so 5.0 or "5" is refused where 5 is meant. The sign is
        // tested before the casts, because a negative number cast to unsigned would turn into a
        // huge one.
        const std::optional<int64_t> value = node.value_exact<int64_t>();
        if (!value || *value < 0 || static_cast<uint64_t>(*value) < low ||
            static_cast<uint64_t>(*value) > high) {
            // The longest text is 20 digits, " to 0x", 16 hex digits and the end mark, 43 bytes in
            // all. The low bound shows in decimal and the high one in hex, as in "1 to 0x3".
            char range[64];
            std::snprintf(range, sizeof range, "%llu to 0x%llX",
                          static_cast<unsigned long long>(low),
                          static_cast<unsigned long long>(high));
            Fail(LineOf(node),
                 "'" + std::string(key) + "' must be an integer from " + range + " (" + what + ")");
        }
        return static_cast<uint64_t>(*value);
    }

    // Only absence gives nothing. A key that is present with a bad value still fails in Integer
    // and is not taken as left out.
    std::optional<uint64_t> OptionalInteger(const toml::table &table, std::string_view key,
                                            uint64_t low, uint64_t high,
                                            const std::string &what) const
    {
        if (!table.contains(key)) {
            return std::nullopt;
        }
        return Integer(table, key, low, high, what);
    }

    // Unlike Integer this converts, so "within = 5" is as good as 5.0. The fallback is returned as
    // given, without a range test.
    double Number(const toml::table &table, std::string_view key, double low, double high,
                  double otherwise) const
    {
        if (!table.contains(key)) {
            return otherwise;
        }
        const toml::node &node = At(table, key);
        const std::optional<double> value = node.value<double>();
        // TOML can spell nan, and nan passes both comparisons because each is false for it;
        // isfinite is what keeps it out.
        if (!value || !std::isfinite(*value) || *value < low || *value > high) {
            Fail(LineOf(node), "'" + std::string(key) + "' must be a number from " + Short(low) +
                                   " to " + Short(high));
        }
        return *value;
    }

    // Refusing the empty string lets PlanCard use an empty pci or name to mean that the card was
    // not named that way.
    std::string String(const toml::table &table, std::string_view key) const
    {
        const toml::node &node = At(table, key);
        const std::optional<std::string> value = node.value_exact<std::string>();
        if (!value || value->empty()) {
            Fail(LineOf(node), "'" + std::string(key) + "' must be a non-empty string");
        }
        return *value;
    }

    // Absent means false. Anything but a TOML boolean is refused, so accept_restart = 1 does not
    // count as consent.
    bool Boolean(const toml::table &table, std::string_view key) const
    {
        if (!table.contains(key)) {
            return false;
        }
        const toml::node &node = At(table, key);
        const std::optional<bool> value = node.value_exact<bool>();
        if (!value) {
            Fail(LineOf(node), "'" + std::string(key) + "' must be true or false");
        }
        return *value;
    }

    // width and bar of an access; offset and value under the keys given.
    PlanWrite Access(const toml::table &table, std::string_view offsetKey,
                     std::string_view valueKey) const
    {
        PlanWrite write;
        // The width is settled first because the alignment test and the largest value allowed both
        // depend on it.
        write.access.widthBits = 32;
        if (table.contains("width")) {
            const uint64_t width = Integer(table, "width", 8, 32, "8, 16 or 32");
            // Integer lets through anything from 8 to 32, such as 24; this leaves just the three
            // widths.
            if (width != 8 && width != 16 && width != 32) {
                Fail(LineOf(At(table, "width")), "'width' must be 8, 16 or 32");
            }
            write.access.widthBits = static_cast<unsigned>(width);
        }
        if (const auto bar = OptionalInteger(table, "bar", 1, 3,
                                             "a BAR in the BAR edition's "
                                             "sense; leave it out for the "
                                             "port registers")) {
            write.access.bar = static_cast<uint8_t>(*bar);
        }
        write.offset = static_cast<uint32_t>(Integer(table, offsetKey, 0, 0xFFFFFFFF, "an offset"));
        const uint32_t bytes = write.access.widthBits / 8;
        // Offsets must be aligned to the access. Offset 6 with 32 bits gives 6 % 4 = 2 and is
        // refused, while with 16 bits 6 % 2 = 0 passes. At 8 bits every offset does.
        if (write.offset % bytes != 0) {
            Fail(LineOf(At(table, offsetKey)),
                 "offset " + Hex(write.offset, 2) + " is not a multiple of " +
                     std::to_string(bytes) + " for a " + std::to_string(write.access.widthBits) +
                     "-bit access");
        }
        // A read passes an empty key, as it has no value to write; its 'expect' is fitted by
        // Check.
        if (!valueKey.empty()) {
            write.value = FitValue(table, valueKey, write.access.widthBits);
        }
        return write;
    }

    // Refuses a value too wide for the access rather than cutting it down: for 8 bits the limit is
    // (1 << 8) - 1 = 255, so 0x100 fails.
    uint32_t FitValue(const toml::table &table, std::string_view key, unsigned widthBits) const
    {
        const uint64_t high = widthBits == 32 ? 0xFFFFFFFFull : (1ull << widthBits) - 1;
        return static_cast<uint32_t>(
            Integer(table, key, 0, high,
                    "it must fit the access of " + std::to_string(widthBits) + " bits"));
    }

    // Defined after the class because they use AsTable, which in turn needs the whole Reader to
    // call Fail.
    PlanCheck Check(const toml::table &table, uint32_t line) const;
    PlanCard Card(const toml::table &table, uint32_t line) const;
    toml::table Parse(std::string_view text) const;
    Plan Read() const;

private:
    // Formats bounds for messages without trailing zeros: 3600.0 reads "3600" and 0.001 stays
    // "0.001".
    static std::string Short(double value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return text;
    }

    // Used for more than messages: a relative bank path is resolved against its folder.
    std::string path_;
};

// The reference points into the parsed tree and is valid only while that tree lives.
const toml::table &AsTable(const Reader &reader, const toml::node &node, const std::string &what)
{
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        reader.Fail(LineOf(node), what + " must be a table");
    }
    return *table;
}

// Finds the kind from the keys present, then lets that kind's branch allow its own keys and fill
// its own fields. Fields of other kinds keep their defaults, so a user of the check must look at
// kind first.
PlanCheck Reader::Check(const toml::table &table, uint32_t line) const
{
    PlanCheck check;
    check.line = line;
    if (!table.contains("name")) {
        Fail(line, "a check has no 'name'");
    }
    check.name = String(table, "name");

    // The kind is the one key of these that the check has.
    const char *kinds[] = {"write", "read", "interrupts", "samples", "watchdog"};
    std::vector<std::string> given;
    for (const char *kind : kinds) {
        if (table.contains(kind)) {
            given.emplace_back(kind);
        }
    }
    // Past this test exactly one kind is given, which is what makes front() below valid. A check
    // with both 'read' and 'write' is refused with "(it has 2)".
    if (given.size() != 1) {
        Fail(line, "check '" + check.name +
                       "' must have exactly one of 'write', 'read', 'interrupts', 'samples' "
                       "and 'watchdog'" +
                       (given.empty() ? "" : " (it has " + std::to_string(given.size()) + ")"));
    }
    const std::string where = "check '" + check.name + "'";
    const std::string &kind = given.front();

    if (kind == "write") {
        OnlyKeys(table, {"name", "write", "value", "width", "bar"}, where);
        check.kind = PlanCheck::Kind::Write;
        // Tested here so that the fault carries the check's line and name; At would report it with
        // no line.
        if (!table.contains("value")) {
            Fail(line, where + " writes no 'value'");
        }
        check.write = Access(table, "write", "value");
    } else if (kind == "read") {
        OnlyKeys(table, {"name", "read", "expect", "mask", "width", "bar"}, where);
        check.kind = PlanCheck::Kind::Read;
        if (!table.contains("expect")) {
            Fail(line, where + " reads with no 'expect'");
        }
        check.write = Access(table, "read", "");
        check.expect = FitValue(table, "expect", check.write.access.widthBits);
        // Without a mask every bit of the access counts, cut to its width so that an 8-bit read
        // does not carry a 32-bit mask.
        check.mask = table.contains("mask") ? FitValue(table, "mask", check.write.access.widthBits)
                                            : Limited(0xFFFFFFFF, check.write.access.widthBits);
        // With expect 0x11 and mask 0x0F, 0x11 & ~0x0F leaves 0x10: a bit the mask clears but the
        // plan wants set.
        if ((check.expect & ~check.mask) != 0) {
            Fail(LineOf(At(table, "expect")),
                 where + " expects bits outside its mask, which can never match");
        }
    } else if (kind == "interrupts" || kind == "samples") {
        // Both kinds take the same keys apart from their own name. The other kind's key cannot be
        // here, as the count of kinds has already ruled it out.
        OnlyKeys(table, {"name", kind, "raise", "within"}, where);
        check.kind = kind == "interrupts" ? PlanCheck::Kind::Interrupts : PlanCheck::Kind::Samples;
        check.withinSeconds = Number(table, "within", 0.001, 3600.0, 5.0);
        // Optional: a write to go with the wait, read by the same Access as a write check and so
        // held to the same width and alignment rules.
        if (table.contains("raise")) {
            const toml::table &raise = AsTable(*this, At(table, "raise"), "'raise'");
            OnlyKeys(raise, {"write", "value", "width", "bar"}, "'raise' of " + where);
            if (!raise.contains("write") || !raise.contains("value")) {
                Fail(LineOf(At(table, "raise")), "'raise' needs 'write' and 'value'");
            }
            check.raise = Access(raise, "write", "value");
        }
        if (check.kind == PlanCheck::Kind::Interrupts) {
            // The low bound is 1, so a plan cannot ask for zero interrupts.
            check.interrupts = Integer(table, "interrupts", 1, 1'000'000, "interrupts expected");
        } else {
            const toml::node &node = At(table, "samples");
            const toml::array *groups = node.as_array();
            // The list is always one of groups, even for a single one: [[1, 2, 3]] passes, while
            // [1, 2, 3] passes this test with size 3 and then fails below, since 1 is no array.
            if (groups == nullptr || groups->empty() || groups->size() > 5) {
                Fail(LineOf(node), "'samples' must list 1 to 5 groups, each [A, B, C]");
            }
            for (const toml::node &group : *groups) {
                const toml::array *ports = group.as_array();
                if (ports == nullptr || ports->size() != 3) {
                    Fail(LineOf(group), "each group of 'samples' must be [A, B, C]");
                }
                std::array<uint8_t, 3> sample{};
                for (std::size_t i = 0; i < 3; ++i) {
                    // Indexing up to 2 relies on the size test above. The range is tested before
                    // the cast to a byte, which would otherwise wrap 256 to 0.
                    const auto value = (*ports)[i].value_exact<int64_t>();
                    if (!value || *value < 0 || *value > 0xFF) {
                        Fail(LineOf((*ports)[i]), "a sample must be a byte, 0 to 0xFF");
                    }
                    sample[i] = static_cast<uint8_t>(*value);
                }
                check.samples.push_back(sample);
            }
        }
    } else {
        // 'tolerance_ms' is allowed for both actions at this point so that "check" can refuse it
        // below with a message that says where it belongs.
        OnlyKeys(table, {"name", "watchdog", "tolerance_ms"}, where);
        const std::string action = String(table, "watchdog");
        if (action == "check") {
            check.kind = PlanCheck::Kind::WatchdogCheck;
            if (table.contains("tolerance_ms")) {
                Fail(LineOf(At(table, "tolerance_ms")),
                     "'tolerance_ms' is for the timing test (watchdog = \"test\")");
            }
        } else if (action == "test") {
            check.kind = PlanCheck::Kind::WatchdogTest;
            check.toleranceMs = Number(table, "tolerance_ms", 0.0, 60000.0, 250.0);
        } else {
            Fail(LineOf(At(table, "watchdog")), "'watchdog' must be \"check\" or \"test\"");
        }
    }
    return check;
}

// Reads how the card is named, then its consent to a restart, then its checks. Exactly one of pci,
// name and number ends up set, which PlanCard::Label depends on.
PlanCard Reader::Card(const toml::table &table, uint32_t line) const
{
    OnlyKeys(table, {"pci", "name", "number", "accept_restart", "check"}, "[[card]]");
    PlanCard card;
    card.line = line;
    // Each bool counts as 0 or 1, so both no name at all (0) and two at once (2) fail the test.
    const int named =
        int{table.contains("pci")} + int{table.contains("name")} + int{table.contains("number")};
    if (named != 1) {
        Fail(line, "a [[card]] names its card by exactly one of 'pci', 'name' and 'number'");
    }
    if (table.contains("pci")) {
        const std::string text = String(table, "pci");
        const std::optional<std::string> address = keldro::CanonicalPciAddress(text);
        if (!address) {
            Fail(LineOf(At(table, "pci")), "'" + text + "' is not a PCI address (DDDD:BB:DD.F)");
        }
        // Keeps the canonical spelling and not the text as typed, so other spellings of one
        // address end up equal.
        card.pci = *address;
    } else if (table.contains("name")) {
        card.name = String(table, "name");
    } else {
        card.number = static_cast<int32_t>(Integer(table, "number", 0, 65535, "a card number"));
    }
    // Must be read before the loop over the checks, which refuses a timing test on a card without
    // it.
    card.acceptRestart = Boolean(table, "accept_restart");

    const toml::node *checks = table.get("check");
    const toml::array *list = checks != nullptr ? checks->as_array() : nullptr;
    // A single [card.check] table is not an array and is refused here too, as is an empty list.
    // The fault points at 'check' when there is one, else at the card.
    if (list == nullptr || list->empty()) {
        Fail(checks != nullptr ? LineOf(*checks) : line,
             "a [[card]] needs its checks as [[card.check]] tables");
    }
    std::set<std::string> names;
    for (const toml::node &node : *list) {
        PlanCheck check = Check(AsTable(*this, node, "a check"), LineOf(node));
        // insert reports false for a name already there. The set is made anew for each card, so
        // two cards may use the same check name.
        if (!names.insert(check.name).second) {
            Fail(check.line, "two checks of the card are named '" + check.name + "'");
        }
        if (check.kind == PlanCheck::Kind::WatchdogTest && !card.acceptRestart) {
            Fail(check.line, "the timing test of check '" + check.name +
                                 "' lets the watchdog time out: its [[card]] must say "
                                 "accept_restart = true");
        }
        card.checks.push_back(std::move(check));
    }
    return card;
}

// Turns both kinds of parser fault into a PlanError, so callers have one exception type to handle
// for bad TOML. The second kind gives no line, hence the 0.
toml::table Reader::Parse(std::string_view text) const
{
    try {
        return toml::parse(keldro::ParsableToml(text), std::string_view(path_));
    } catch (const toml::parse_error &fault) {
        Fail(static_cast<uint32_t>(fault.source().begin.line), std::string(fault.description()));
    } catch (const keldro::TomlFault &) {
        Fail(0, "not TOML that can be read (the parser lost its place)");
    }
}

Plan Reader::Read() const
{
    // A FIFO would hold the run up for good, and a device may act on being
    // opened: only a regular file is opened and read.
    std::string text;
    if (const auto fault = ReadRegularFile(path_, kMaxPlanSize, text)) {
        Fail(0, *fault);
    }
    // Owns the nodes that the references below point into, and so must stay in scope until the
    // last card is read.
    const toml::table root = Parse(text);
    OnlyKeys(root, {"bank", "card"}, "the plan");

    Plan plan;
    plan.path = path_;
    if (root.contains("bank")) {
        plan.bankLine = LineOf(At(root, "bank"));
        std::filesystem::path bank = String(root, "bank");
        // Relative to the plan's folder, not the working directory: "../b.toml" in plans/a.toml
        // becomes "plans/../b.toml". A plan path without a folder has an empty parent, which
        // leaves the bank path as written.
        if (bank.is_relative()) {
            bank = std::filesystem::path(path_).parent_path() / bank;
        }
        plan.bank = bank.string();
    }
    const toml::node *cards = root.get("card");
    const toml::array *list = cards != nullptr ? cards->as_array() : nullptr;
    if (list == nullptr || list->empty()) {
        Fail(cards != nullptr ? LineOf(*cards) : 0, "the plan has no [[card]]");
    }
    for (const toml::node &node : *list) {
        // Cards keep the order of the file, and the line goes with each so that later faults can
        // point at it.
        plan.cards.push_back(Card(AsTable(*this, node, "[[card]]"), LineOf(node)));
    }
    return plan;
}

} // namespace

// Names the card the way the plan did. The number is an optional, so card 0 is told as "card 0"
// and not mistaken for unset; the name is what remains.
std::string PlanCard::Label() const
{
    if (!pci.empty()) {
        return "pci " + pci;
    }
    if (number) {
        return "card " + std::to_string(*number);
    }
    return "\"" + name + "\"";
}

// Counts over all cards of the plan, each check once however many accesses it makes.
std::size_t Plan::CheckCount() const
{
    std::size_t count = 0;
    for (const PlanCard &card : cards) {
        count += card.checks.size();
    }
    return count;
}

// Gives a complete Plan or throws PlanError; there is no partial result.
Plan ReadPlan(const std::string &path)
{
    return Reader(path).Read();
}

// The two watchdog kinds get a word more than their TOML key, as both are written under
// 'watchdog'. WatchdogTest breaks out to the last return, so every path yields a name.
const char *KindName(PlanCheck::Kind kind)
{
    switch (kind) {
    case PlanCheck::Kind::Write:
        return "write";
    case PlanCheck::Kind::Read:
        return "read";
    case PlanCheck::Kind::Interrupts:
        return "interrupts";
    case PlanCheck::Kind::Samples:
        return "samples";
    case PlanCheck::Kind::WatchdogCheck:
        return "watchdog check";
    case PlanCheck::Kind::WatchdogTest:
        break;
    }
    return "watchdog test";
}

} // namespace keldrocards
