// watchdog: a watchdog card's status and temperature, its check, and the
// window's timing test with the time-out measured.
#include "CallOptions.h"
#include "CardCalls.h"
#include "Inventory.h"
#include "SignalPipe.h"
#include "WatchdogRoutines.h"

#include <KELDRO.h>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace keldrocards {
namespace {

// Filled by CLI11 through the references bound in AddWatchdogCommand. letItRestart matters only to
// the test action, and there only for a kernel watchdog.
struct WatchdogOptions
{
    std::string card;
    std::string action;
    bool letItRestart = false;
    std::string journal;
    bool json = false;
};

// As the window shows a temperature: up to 15 significant digits.
std::string FloatText(double value)
{
    // %.15g drops trailing zeros, so 21.5 prints as "21.5", and a value that is not a number
    // prints as "nan". The buffer has ample room for 15 digits with sign, point and exponent.
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Keeps three decimals: 12.34567 becomes 12.346. NaN and infinity have no form in JSON, so they
// become null.
nlohmann::json Rounded(double value)
{
    return std::isfinite(value) ? nlohmann::json(std::round(value * 1000.0) / 1000.0)
                                : nlohmann::json();
}

// The words for the "end" field of the test's JSON, so scripts may depend on them. With no default
// label, a compiler can warn when a new End has no case; NotStarted shares the final return with
// any value outside the enum.
const char *EndName(WatchdogTiming::End end)
{
    switch (end) {
    case WatchdogTiming::End::TimedOut:
        return "timed out";
    case WatchdogTiming::End::Early:
        return "timed out early";
    case WatchdogTiming::End::Never:
        return "never timed out";
    case WatchdogTiming::End::Cancelled:
        return "cancelled";
    case WatchdogTiming::End::NotStarted:
        break;
    }
    return "not started";
}

Exit Status(const CardRef &card, const WatchdogOptions &options)
{
    const uint32_t status = WDGReadStatus(card.index);
    // Why the machine last restarted, for a kernel watchdog: from sysfs.
    const auto sysfsName = KernelWatchdogName(card);
    // Stays empty for a card without a sysfs name, and may be empty for one that has a name. The
    // name alone decides whether the last restart is reported, and the two BootStatus formatters
    // are given the empty value.
    const auto boot = sysfsName ? ReadBootStatus(*sysfsName) : std::nullopt;
    if (options.json) {
        nlohmann::json line = {
            {"card", card.index}, {"status", status}, {"text", RegisterText(status, 8)}};
        if (sysfsName) {
            line["bootstatus"] = BootStatusJson(boot);
        }
        PrintJsonLine(line);
    } else {
        std::cout << RegisterText(status, 8) << std::endl;
        if (sysfsName) {
            std::cout << "last restart: " << BootStatusText(boot) << std::endl;
        }
    }
    return Exit::Ok;
}

// A reading that is not finite is null in JSON, while the text form prints what snprintf makes of
// it. The JSON number is not rounded, unlike the times in check and test.
Exit Temperature(const CardRef &card, const WatchdogOptions &options)
{
    const double celsius = WDGReadTemp(card.index);
    if (options.json) {
        PrintJsonLine(
            {{"card", card.index},
             {"celsius", std::isfinite(celsius) ? nlohmann::json(celsius) : nlohmann::json()}});
    } else {
        std::cout << FloatText(celsius) << std::endl;
    }
    return Exit::Ok;
}

Exit Check(const CardRef &card, const WatchdogOptions &options, const FaultWatch &faults)
{
    const WatchdogCheck check = CheckWatchdog(card);
    // Asked before anything is printed, so a fault it throws for replaces the result instead of
    // following it.
    faults.ThrowIfAny(card);
    if (options.json) {
        PrintJsonLine(
            {{"card", card.index},
             {"check", check.passed ? "passed" : "failed"},
             {"timeout_ms", Rounded(check.timeoutMs)},
             {"time_left_ms", check.timeLeftMs ? Rounded(*check.timeLeftMs) : nlohmann::json()},
             {"failure", check.failure}});
    } else if (check.passed) {
        std::cout << "Watchdog armed with a timeout of " << FloatText(check.timeoutMs)
                  << " ms, petted, " << (check.timeLeftMs ? FloatText(*check.timeLeftMs) : "?")
                  << " ms left, stopped." << std::endl;
    } else {
        std::cout << "Watchdog check failed: " << check.failure << std::endl;
    }
    return check.passed ? Exit::Ok : Exit::Failed;
}

Exit Test(const CardRef &card, const WatchdogOptions &options, const FaultWatch &faults)
{
    // Decided before the timing starts, since a restart leaves nothing to report with. The flag is
    // looked at only for kernel watchdogs; other cards run the test without it.
    if (IsKernelWatchdog(ServedBank(), card) && !options.letItRestart) {
        throw CouldNotRun("card " + std::to_string(card.index) +
                              " is a kernel watchdog: when its timing test times out, this "
                              "computer restarts, and the command cannot report it",
                          "run 'watchdog CARD check' instead, or add --let-it-restart on a "
                          "machine meant to restart (the bank must also say accept_restart)");
    }
    SignalPipe signals;
    // TimeWatchdog reports its progress through this. In JSON mode each message is wrapped in an
    // object, so the output stays one JSON value per line; progress has a "line" key, the closing
    // result a "test" key.
    const auto say = [&](const std::string &line) {
        if (options.json) {
            PrintJsonLine({{"card", card.index}, {"line", line}});
        } else {
            std::cout << line << std::endl;
        }
    };
    const WatchdogTiming timing = TimeWatchdog(card, &signals, say);
    faults.ThrowIfAny(card);
    // Here running out is the success. Early, Never, Cancelled and NotStarted all count as failed
    // and exit with Failed.
    const bool passed = timing.end == WatchdogTiming::End::TimedOut;
    if (options.json) {
        PrintJsonLine({{"card", card.index},
                       {"test", passed ? "passed" : "failed"},
                       {"end", EndName(timing.end)},
                       {"timeout_ms", Rounded(timing.timeoutMs)},
                       {"measured_ms", passed ? Rounded(timing.measuredMs) : nlohmann::json()},
                       {"failure", timing.failure}});
    } else if (passed) {
        // Whole milliseconds for people, three decimals in JSON: 1500.4567 reads 1500 here and
        // 1500.457 there.
        std::cout << "Timed out " << FloatText(std::round(timing.measuredMs))
                  << " ms after the last pet (timeout set: " << FloatText(timing.timeoutMs)
                  << " ms)." << std::endl;
    } else if (!timing.failure.empty() && timing.end == WatchdogTiming::End::NotStarted) {
        std::cout << "Watchdog timing failed: " << timing.failure << std::endl;
    }
    return passed ? Exit::Ok : Exit::Failed;
}

Exit Watchdog(const WatchdogOptions &options)
{
    JournalKeeper keeper(options.journal);
    const CardRef card = FindCard(options.card);
    // Checked before any action, so no watchdog call reaches a card of another kind.
    if (!IsWatchdog(card.deviceId)) {
        throw CouldNotRun("card " + std::to_string(card.index) + " (device " +
                              Hex(card.deviceId, 4) + ") is not a watchdog card",
                          "name a watchdog card; 'keldro-cards list' shows the bank's cards");
    }
    // Made before the action's first call to the card; check and test ask it for faults once their
    // routine has returned.
    const FaultWatch faults;
    if (options.action == "status") {
        return Status(card, options);
    }
    if (options.action == "temperature") {
        return Temperature(card, options);
    }
    if (options.action == "check") {
        return Check(card, options, faults);
    }
    // Whatever was not matched above runs the timing test, and only the IsMember list in
    // AddWatchdogCommand makes that mean "test". An action added to that list needs its own branch
    // here, or it would let the watchdog run out.
    return Test(card, options, faults);
}

} // namespace

void AddWatchdogCommand(CLI::App &app, Exit &exit)
{
    // Shared with the callback, which runs after this function has returned. The bound references
    // point into this object, so it must not be copied or replaced.
    auto options = std::make_shared<WatchdogOptions>();
    CLI::App *command = app.add_subcommand(
        "watchdog",
        "A watchdog card: status, temperature, check (armed, petted, time left read, stopped; "
        "never runs out) or test (the window's timing test: it times out)");
    AddCardArgument(*command, options->card);
    // Required and without a default, so the timing test is not started by leaving the action out.
    command->add_option("action", options->action, "status, temperature, check or test")
        ->required()
        ->check(CLI::IsMember({"status", "temperature", "check", "test"}));
    command->add_flag("--let-it-restart", options->letItRestart,
                      "Run test on a kernel watchdog: this computer restarts when it times out");
    AddJournalOption(*command, options->journal);
    AddJsonFlag(*command, options->json);
    command->callback([options, &exit] { exit = Watchdog(*options); });
}

} // namespace keldrocards
