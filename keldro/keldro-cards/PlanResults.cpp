#include "PlanResults.h"

#include "Command.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace keldrocards {
namespace {

std::string TestName(const CardRun &card, const CheckResult &result)
{
    return card.label + ": " + result.name;
}

// A TAP description may not hold '#', which starts a directive, nor a
// line end.
std::string TapText(std::string text)
{
    for (char &c : text) {
        if (c == '#' || c == '\n' || c == '\r') {
            c = c == '#' ? '_' : ' ';
        }
    }
    return text;
}

// A YAML scalar in double quotes.
std::string YamlString(const std::string &text)
{
    return nlohmann::json(text).dump();
}

std::string IdentityText(const CardIdentity &identity)
{
    std::string text =
        "card " + std::to_string(identity.index) + " \"" + identity.name + "\", " + identity.kind;
    if (!identity.pciAddress.empty()) {
        char ids[32] = "";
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

std::string XmlText(const std::string &text)
{
    std::string escaped;
    for (const char c : text) {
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
            // XML 1.0 allows no control characters but tab and line ends.
            escaped += (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                           ? '?'
                           : c;
        }
    }
    return escaped;
}

std::string Time(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

double Seconds(std::chrono::system_clock::duration span)
{
    return std::chrono::duration<double>(span).count();
}

} // namespace

void TapSink::Started(const PlanRun &run, std::size_t checks)
{
    out_ << "TAP version 13\n1.." << checks << "\n";
    out_ << "# plan " << TapText(run.plan) << " on " << TapText(run.host) << ", bank "
         << TapText(run.bank) << ", started " << IsoTime(run.start) << "\n";
    for (const CardRun &card : run.cards) {
        out_ << "# " << TapText(card.label) << ": " << TapText(IdentityText(card.identity)) << "\n";
    }
    out_.flush();
}

void TapSink::Checked(const CardRun &card, const CheckResult &result, std::size_t number)
{
    out_ << (result.passed ? "ok " : "not ok ") << number << " - "
         << TapText(TestName(card, result)) << "\n";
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
    out_ << nlohmann::json{{"type", "run"},
                           {"plan", run.plan},
                           {"bank", run.bank},
                           {"host", run.host},
                           {"start", IsoTime(run.start)},
                           {"checks", checks}}
                .dump()
         << std::endl;
}

void JsonLinesSink::Checked(const CardRun &card, const CheckResult &result, std::size_t number)
{
    if (lastCard_ != &card) {
        lastCard_ = &card;
        out_ << nlohmann::json{{"type", "card"},
                               {"card", card.label},
                               {"identity", IdentityJson(card.identity)}}
                    .dump()
             << std::endl;
    }
    out_ << nlohmann::json{{"type", "check"},
                           {"number", number},
                           {"card", card.label},
                           {"name", result.name},
                           {"kind", result.kind},
                           {"line", result.line},
                           {"passed", result.passed},
                           {"expected", result.expected},
                           {"seen", result.seen},
                           {"seconds", std::round(result.seconds * 1e6) / 1e6}}
                .dump()
         << std::endl;
}

void JsonLinesSink::Finished(const PlanRun &run)
{
    out_ << nlohmann::json{{"type", "end"},
                           {"end", IsoTime(run.end)},
                           {"passed", run.Count(true)},
                           {"failed", run.Count(false)},
                           {"bail_out",
                            run.bailOut ? nlohmann::json(*run.bailOut) : nlohmann::json()}}
                .dump()
         << std::endl;
}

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
    const std::string timestamp = IsoTime(run.start).substr(0, 19); // xs:dateTime, no zone
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites name=\"" << XmlText(run.plan) << "\" tests=\"" << tests << "\" failures=\""
        << run.Count(false) << "\" errors=\"" << (run.bailOut ? 1 : 0) << "\" skipped=\"" << skipped
        << "\" time=\"" << Time(Seconds(run.end - run.start)) << "\" timestamp=\"" << timestamp
        << "\">\n";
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
    file_.Write(JUnitXml(run), failure_);
}

} // namespace keldrocards
