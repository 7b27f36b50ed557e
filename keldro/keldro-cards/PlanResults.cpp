/*
 * Turns a plan run into three reports: TAP and JSON Lines are streamed while checks run, and the
 * JUnit document is built whole at the end. RunPlan calls Started once, Checked after each check
 * that ran, then Finished, with the run's cards and identities complete before the first call. The
 * escapers for TAP, YAML and XML share one UTF-8 decoder, so a malformed byte reaches those
 * formats as U+FFFD. A check whose ran is not set counts as neither passed nor failed; JUnit lists
 * it as skipped.
 */
#include "PlanResults.h"

#include "Command.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

namespace keldrocards {
namespace {

// Calls each(code point, bytes) for each character of UTF-8 text; a byte
// that starts no valid sequence (overlong, a surrogate, past U+10FFFF, cut
// short) is one U+FFFD of its own.
template <typename Each> void ForEachCharacter(std::string_view text, Each each)
{
    // A valid character moves i by its length and an invalid byte by one, so the loop always gets
    // to the end of the text. C0 80, an overlong zero, gives two U+FFFD: one for C0, and one for
    // 80, which cannot start a character.
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length. 0 marks a byte that cannot lead: a
        // continuation byte, 80 to BF, or F8 and above.
        const std::size_t length = lead < 0x80         ? 1
                                   : lead >> 5 == 0x6  ? 2
                                   : lead >> 4 == 0xE  ? 3
                                   : lead >> 3 == 0x1E ? 4
                                                       : 0;
        // Keeps the payload bits of the first byte; each continuation byte then adds six below
        // them. For E2 82 AC the code goes 0x2, 0x82, 0x20AC.
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        // The length is held against the end of the text before the loop reads on, so a sequence
        // cut short is not read past its end. The loop stops at the first byte that is not of the
        // form 10xxxxxx.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        // The least code point that needs each length, indexed by length; anything smaller was
        // encoded too long. Entry 0 only keeps the index in step, since a length of 0 has already
        // made valid false.
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        valid =
            valid && code >= kLeast[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        // Only one byte is given up, so a good character behind a broken sequence survives: E2 82
        // 41 gives two U+FFFD and then "A".
        if (!valid) {
            each(U'\uFFFD', std::string_view("\xEF\xBF\xBD"));
            ++i;
            continue;
        }
        each(code, text.substr(i, length));
        i += length;
    }
}

// What XML 1.0 allows in a document.
bool XmlCharacter(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// What YAML 1.2 prints as it stands: no C0 or C1 control but tab and line
// ends, no DEL, no surrogates, no U+FFFE or U+FFFF. NEL and the Unicode
// line and paragraph separators are line breaks to some readers, so those
// are escaped as well.
bool YamlPrintable(char32_t c)
{
    return c == 0x9 || (c >= 0x20 && c <= 0x7E) ||
           (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// TAP has one flat list of tests for the whole run, so the card's label goes in front to tell
// apart checks of the same name on different cards.
std::string TestName(const CardRun &card, const CheckResult &result)
{
    return card.label + ": " + result.name;
}

// A TAP description may not hold '#', which starts a directive, nor a
// line end; control characters become '?' so a line stays one line.
std::string TapText(const std::string &text)
{
    std::string out;
    // The tests see whole code points, not bytes. U+0085 is the two bytes C2 85 in the text and
    // becomes a single '?', while other characters past ASCII are copied with their own bytes.
    ForEachCharacter(text, [&out](char32_t c, std::string_view bytes) {
        if (c == '#') {
            out += '_';
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
            out += '?';
        } else {
            out += bytes;
        }
    });
    return out;
}

// A YAML scalar in double quotes; what YAML does not print as it stands is
// an escape of the same value (a malformed byte, U+FFFD).
std::string YamlString(const std::string &text)
{
    std::string out = "\"";
    ForEachCharacter(text, [&out](char32_t c, std::string_view bytes) {
        // The quote and the backslash are printable, so they must be caught before the
        // YamlPrintable test, or they would end the scalar or start an escape.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (YamlPrintable(c)) {
            out += bytes;
        } else {
            // The longest form is a backslash, a U and eight digits, which with the terminating
            // zero takes 11 of the 12 bytes.
            char escape[12];
            // \x for what fits a byte, which every YAML reader of TAP takes.
            if (c <= 0xFF) {
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            } else if (c <= 0xFFFF) {
                std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            } else {
                std::snprintf(escape, sizeof escape, "\\U%08X", static_cast<unsigned>(c));
            }
            out += escape;
        }
    });
    return out + "\"";
}

// One line for people, such as: card 2 "Relay", pci 0000:00:04.0 [1234:5678], serial none
// (reason). The PCI part depends on the address being there, the watchdog part on its text, so a
// card with neither ends after its kind.
std::string IdentityText(const CardIdentity &identity)
{
    std::string text =
        "card " + std::to_string(identity.index) + " \"" + identity.name + "\", " + identity.kind;
    if (!identity.pciAddress.empty()) {
        char ids[32] = "";
        // The pair is shown only when both IDs are known; otherwise ids stays an empty string and
        // adds nothing.
        if (identity.vendor && identity.device) {
            std::snprintf(ids, sizeof ids, " [%04x:%04x]", *identity.vendor, *identity.device);
        }
        text += " " + identity.pciAddress + ids + ", serial " +
                (identity.serial ? *identity.serial : "none (" + identity.serialNote + ")");
    }
    if (!identity.watchdog.empty()) {
        text += " " + identity.watchdog;
    }
    return text;
}

// The same facts for programs. Which keys appear depends on kind, not on which fields are filled:
// a "pci" card has vendor, device and serial even when they are unknown, as null, and a missing
// serial comes with its note.
nlohmann::json IdentityJson(const CardIdentity &identity)
{
    const auto optionalHex = [](const std::optional<uint16_t> &value) {
        return value ? nlohmann::json(Hex(*value, 4)) : nlohmann::json();
    };
    nlohmann::json object = {{"index", identity.index},
                             {"name", identity.name},
                             {"device_id", Hex(identity.deviceId, 4)},
                             {"base", Hex(identity.base, 3)},
                             {"kind", identity.kind}};
    if (identity.kind == "pci") {
        object["pci_address"] = identity.pciAddress;
        object["vendor"] = optionalHex(identity.vendor);
        object["device"] = optionalHex(identity.device);
        object["serial"] = identity.serial ? nlohmann::json(*identity.serial) : nlohmann::json();
        if (!identity.serial) {
            object["serial_note"] = identity.serialNote;
        }
    }
    if (identity.kind == "watchdog") {
        object["watchdog"] = identity.watchdog;
    }
    return object;
}

// Text for an XML attribute or element; a character XML 1.0 forbids
// becomes U+FFFD, so xmllint and expat take the report.
std::string XmlText(const std::string &text)
{
    std::string escaped;
    ForEachCharacter(text, [&escaped](char32_t c, std::string_view bytes) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        default:
            // A malformed byte has already been decoded as U+FFFD, which XML allows, so it passes
            // through here. The replacement is for well-formed characters that XML forbids, such
            // as U+0001.
            escaped += XmlCharacter(c) ? bytes : std::string_view("\xEF\xBF\xBD");
        }
    });
    return escaped;
}

// Seconds with three decimals, so 0.0004 is written as 0.000.
std::string Time(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Takes a span of the system clock, whose tick differs between platforms; the conversion to double
// seconds keeps the fraction.
double Seconds(std::chrono::system_clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

} // namespace

// The count in "1.." is that of the whole plan, given before any check has run. A run that stops
// early therefore has fewer test lines than announced, and the "Bail out!" line from Finished
// accounts for the gap.
void TapSink::Started(const PlanRun &run, std::size_t checks)
{
    out_ << "TAP version 13\n1.." << checks << "\n";
    out_ << "# plan " << TapText(run.plan) << " on " << TapText(run.host) << ", bank "
         << TapText(run.bank) << ", started " << IsoTime(run.start) << "\n";
    for (const CardRun &card : run.cards) {
        out_ << "# " << TapText(card.label) << ": " << TapText(IdentityText(card.identity)) << "\n";
    }
    // Flushed after each call so that a reader on a pipe sees a result when it happens, not when a
    // buffer fills.
    out_.flush();
}

void TapSink::Checked(const CardRun &card, const CheckResult &result, std::size_t number)
{
    out_ << (result.passed ? "ok " : "not ok ") << number << " - "
         << TapText(TestName(card, result)) << "\n";
    // The YAML block belongs to the test line above it, and its two-space indent is what ties it
    // there. Free text goes through YamlString; the plan line is a bare number.
    if (!result.passed) {
        out_ << "  ---\n"
             << "  message: " << YamlString("check '" + result.name + "' failed") << "\n"
             << "  severity: fail\n"
             << "  kind: " << YamlString(result.kind) << "\n"
             << "  line: " << result.line << "\n"
             << "  expected: " << YamlString(result.expected) << "\n"
             << "  seen: " << YamlString(result.seen) << "\n"
             << "  ...\n";
    }
    out_.flush();
}

// Both counts leave out checks that did not run: if 5 were planned and the run stopped after 3,
// one of them failing, this says 2 passed, 1 failed.
void TapSink::Finished(const PlanRun &run)
{
    if (run.bailOut) {
        out_ << "Bail out! " << TapText(*run.bailOut) << "\n";
    }
    out_ << "# ended " << IsoTime(run.end) << ": " << run.Count(true) << " passed, "
         << run.Count(false) << " failed\n";
    out_.flush();
}

void JsonLinesSink::Started(const PlanRun &run, std::size_t checks)
{
    out_ << JsonText(nlohmann::json{{"type", "run"},
                                    {"plan", run.plan},
                                    {"bank", run.bank},
                                    {"host", run.host},
                                    {"start", IsoTime(run.start)},
                                    {"checks", checks}})
         << std::endl;
}

void JsonLinesSink::Checked(const CardRun &card, const CheckResult &result, std::size_t number)
{
    // Cards are told apart by address, not label, so two cards with the same label still get an
    // object each. This needs run.cards to stay unmoved between calls. A card none of whose checks
    // finished gets no "card" object.
    if (lastCard_ != &card) {
        lastCard_ = &card;
        out_ << JsonText(nlohmann::json{{"type", "card"},
                                        {"card", card.label},
                                        {"identity", IdentityJson(card.identity)}})
             << std::endl;
    }
    // The time is rounded to whole microseconds to keep the number short: 0.0123456789 is scaled
    // to 12345.6789, rounded to 12346 and written as 0.012346.
    out_ << JsonText(nlohmann::json{{"type", "check"},
                                    {"number", number},
                                    {"card", card.label},
                                    {"name", result.name},
                                    {"kind", result.kind},
                                    {"line", result.line},
                                    {"passed", result.passed},
                                    {"expected", result.expected},
                                    {"seen", result.seen},
                                    {"seconds", std::round(result.seconds * 1e6) / 1e6}})
         << std::endl;
}

// "bail_out" is present in each end object, null when the run got to its end, so a reader need not
// test for the key.
void JsonLinesSink::Finished(const PlanRun &run)
{
    out_ << JsonText(nlohmann::json{
                {"type", "end"},
                {"end", IsoTime(run.end)},
                {"passed", run.Count(true)},
                {"failed", run.Count(false)},
                {"bail_out", run.bailOut ? nlohmann::json(*run.bailOut) : nlohmann::json()}})
         << std::endl;
}

// Builds the whole document in memory, because the totals stand in the opening tags, ahead of the
// test cases they count.
std::string JUnitXml(const PlanRun &run)
{
    std::ostringstream xml;
    std::size_t tests = 0;
    std::size_t skipped = 0;
    for (const CardRun &card : run.cards) {
        tests += card.results.size();
        for (const CheckResult &result : card.results) {
            skipped += result.ran ? 0 : 1;
        }
    }
    // Nineteen characters are the length of a date and time to the second, as in
    // YYYY-MM-DDThh:mm:ss; what follows them is cut.
    const std::string timestamp = IsoTime(run.start).substr(0, 19); // xs:dateTime, no zone
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites name=\"" << XmlText(run.plan) << "\" tests=\"" << tests << "\" failures=\""
        << run.Count(false) << "\" errors=\"" << (run.bailOut ? 1 : 0) << "\" skipped=\"" << skipped
        << "\" time=\"" << Time(Seconds(run.end - run.start)) << "\" timestamp=\"" << timestamp
        << "\">\n";
    // Each suite counts by the same rule as PlanRun::Count, ran and not passed, so the suites'
    // failures add up to the total above. Its time is the sum of its checks' seconds, while the
    // total runs from the start to the end of the run and so includes the time between checks.
    for (std::size_t i = 0; i < run.cards.size(); ++i) {
        const CardRun &card = run.cards[i];
        std::size_t failures = 0;
        std::size_t notRun = 0;
        double time = 0.0;
        for (const CheckResult &result : card.results) {
            failures += result.ran && !result.passed ? 1 : 0;
            notRun += result.ran ? 0 : 1;
            time += result.seconds;
        }
        const CardIdentity &identity = card.identity;
        xml << "  <testsuite name=\"" << XmlText(card.label) << "\" tests=\"" << card.results.size()
            << "\" failures=\"" << failures << "\" errors=\"0\" skipped=\"" << notRun
            << "\" time=\"" << Time(time) << "\" timestamp=\"" << timestamp << "\" hostname=\""
            << XmlText(run.host) << "\" id=\"" << i << "\">\n"
            << "    <properties>\n";
        // Only the value is escaped; the name is written as it is, so pass names that hold no XML
        // special characters.
        const auto property = [&](const std::string &name, const std::string &value) {
            xml << "      <property name=\"" << name << "\" value=\"" << XmlText(value) << "\"/>\n";
        };
        property("plan", run.plan);
        property("bank", run.bank);
        property("host", run.host);
        property("start", IsoTime(run.start));
        property("end", IsoTime(run.end));
        property("card.index", std::to_string(identity.index));
        property("card.name", identity.name);
        property("card.kind", identity.kind);
        property("card.device_id", Hex(identity.deviceId, 4));
        if (identity.kind == "pci") {
            property("pci.address", identity.pciAddress);
            property("pci.vendor", identity.vendor ? Hex(*identity.vendor, 4) : "unknown");
            property("pci.device", identity.device ? Hex(*identity.device, 4) : "unknown");
            property("pci.serial",
                     identity.serial ? *identity.serial : "none (" + identity.serialNote + ")");
        }
        if (identity.kind == "watchdog") {
            property("watchdog", identity.watchdog);
        }
        xml << "    </properties>\n";
        for (const CheckResult &result : card.results) {
            xml << "    <testcase name=\"" << XmlText(result.name) << "\" classname=\""
                << XmlText(card.label) << "\" time=\"" << Time(result.seconds) << "\"";
            if (result.ran && result.passed) {
                xml << "/>\n";
                continue;
            }
            xml << ">\n";
            // This takes in the check that was under way when the run stopped as well as those
            // after it, since neither was marked as run. The reason for the stop becomes the
            // message.
            if (!result.ran) {
                xml << "      <skipped message=\""
                    << XmlText("not run: " + run.bailOut.value_or("the run stopped")) << "\"/>\n";
            } else {
                xml << "      <failure message=\""
                    << XmlText("expected " + result.expected + "; seen " + result.seen)
                    << "\" type=\"" << XmlText(result.kind) << "\">"
                    << XmlText("expected: " + result.expected + "\nseen: " + result.seen +
                               "\nplan line: " + std::to_string(result.line))
                    << "</failure>\n";
            }
            xml << "    </testcase>\n";
        }
        xml << "  </testsuite>\n";
    }
    xml << "</testsuites>\n";
    return xml.str();
}

void JUnitSink::Finished(const PlanRun &run)
{
    // An error lands in failure_, which Written() reads, so ask Written() after this call; before
    // it failure_ is still empty and Written() returns true.
    file_.Write(JUnitXml(run), failure_);
}

} // namespace keldrocards
