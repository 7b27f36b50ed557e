// wait: a card's interrupts, one line each, as the window's detection counts
// them; ended by a count, a time-out, or Ctrl-C through AbortRequest.
#include "CallOptions.h"
#include "CardCalls.h"
#include "SignalPipe.h"
#include "Waiter.h"

#include <KeldroError.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <poll.h>

namespace keldrocards {
namespace {

// CLI11 writes the parsed values straight into these fields, which AddWaitCommand binds by
// reference, and Wait reads them once parsing is over.
struct WaitOptions
{
    std::string card;
    bool cos = false;
    uint64_t count = 0;   // 0: no limit
    double timeout = 0.0; // seconds, 0: none
    std::string journal;
    bool json = false;
};

// "  00 00 00  00 3C 00", as the window's change-of-state label.
std::string SamplesText(const std::vector<uint8_t> &samples)
{
    // Indexes 0, 3, 6 and so on start a group and get two spaces, so the text opens with its own
    // gap and can follow the ":" in PrintInterrupt directly.
    std::string text;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        text += (i % 3 == 0 ? "  " : " ") + RegisterText(samples[i], 8);
    }
    return text;
}

// One inner array for each group of three bytes: 0, 0, 0, 0, 60, 0 becomes [[0,0,0],[0,60,0]]. The
// bound i + 2 < size keeps the reads inside the vector, drops an incomplete last group and gives
// [] for no samples.
nlohmann::json SamplesJson(const std::vector<uint8_t> &samples)
{
    nlohmann::json groups = nlohmann::json::array();
    for (std::size_t i = 0; i + 2 < samples.size(); i += 3) {
        groups.push_back({samples[i], samples[i + 1], samples[i + 2]});
    }
    return groups;
}

void PrintInterrupt(const CardRef &card, const Interrupt &interrupt, bool cos, bool json,
                    std::chrono::steady_clock::time_point start)
{
    // Taken from the steady clock, so setting the system clock during a wait cannot bend it;
    // interrupt.when serves only as the wall time shown.
    const double elapsed = std::chrono::duration<double>(interrupt.steady - start).count();
    if (json) {
        nlohmann::json line = {{"card", card.index},
                               {"interrupt", interrupt.count},
                               {"time", IsoTime(interrupt.when)},
                               {"elapsed_s", std::round(elapsed * 1e6) / 1e6}};
        if (cos) {
            line["samples"] = SamplesJson(interrupt.samples);
        }
        PrintJsonLine(line);
        return;
    }
    std::cout << interrupt.count << " IRQ(s) detected at " << IsoTime(interrupt.when);
    if (cos) {
        std::cout << ":" << SamplesText(interrupt.samples);
    }
    // endl flushes, so a reader at the other end of a pipe gets each interrupt as it comes and not
    // when the buffer fills.
    std::cout << std::endl;
}

// Where a wait that ended by itself, not by its count, leaves the command.
void ThrowIfRefused(const CardRef &card, int error, const FaultWatch &faults)
{
    // Asked before the error code is looked at, so whatever it throws takes the place of the
    // messages below. A code that matches neither of them returns normally, and Wait reports it in
    // its closing line.
    faults.ThrowIfAny(card);
    if (error == static_cast<int>(keldro::ErrorBusy)) {
        throw CouldNotRun("card " + std::to_string(card.index) +
                              " is busy: it already has a pending IRQ request",
                          "end the detection that holds it (the window's \"Abort IRQ Detect\", "
                          "or the other run)");
    }
    if (error == ENODEV) {
        throw CouldNotRun("card " + std::to_string(card.index) + " is gone (ENODEV)",
                          "run 'keldro-cards check' to see what stops the card");
    }
}

Exit Wait(const WaitOptions &options)
{
    // Declared first and so destroyed last, after the waiter has stopped its thread.
    JournalKeeper keeper(options.journal);
    const CardRef card = FindCard(options.card);
    const int groups = options.cos ? CosGroups(card.deviceId) : 0;
    // This has to be settled before the Waiter is made: there, 0 groups means a generic wait, so
    // --cos on such a card would quietly wait for something else.
    if (options.cos && groups == 0) {
        throw CouldNotRun("card " + std::to_string(card.index) + " (device " +
                              Hex(card.deviceId, 4) + ") is not a change-of-state card",
                          "wait without --cos for its generic interrupts");
    }
    const FaultWatch faults;
    // Stands before the waiter starts its thread and goes after it, so a signal that arrives while
    // the waiter is stopping still lands in the pipe.
    SignalPipe signals;
    const auto start = std::chrono::steady_clock::now();
    const bool timed = options.timeout > 0.0;
    // The cast is needed because a duration in double does not convert by itself to the clock's
    // integer ticks. Without a time-out the deadline is just start, and nothing reads it.
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(timed ? options.timeout : 0.0));
    Waiter waiter(card.index, static_cast<uint32_t>(groups), options.count);

    uint64_t seen = 0;
    // Counts run from 1 without gaps and are queued in order, so the last one printed is also the
    // number seen.
    const auto show = [&] {
        for (const Interrupt &interrupt : waiter.Take()) {
            PrintInterrupt(card, interrupt, options.cos, options.json, start);
            seen = interrupt.count;
        }
    };
    std::string end;
    int signal = 0;
    while (end.empty()) {
        // Worked out afresh each round, because an interrupt ends poll early and a very long wait
        // is cut into steps. -1 lets poll block until a descriptor is readable.
        const int wait = timed ? PollTimeout(deadline - std::chrono::steady_clock::now()) : -1;
        pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {waiter.fd(), POLLIN, 0}};
        // The result can be ignored: whether poll ended by a descriptor, the time-out or EINTR,
        // the checks below ask the signal pipe, the waiter and the clock themselves.
        poll(fds, 2, wait);
        show();
        // The order decides ties: a signal wins over a finished wait, and a finished wait over a
        // deadline that passed in the same round.
        if ((signal = signals.Taken()) != 0) {
            end = "signal";
        } else if (waiter.Finished()) {
            // Tests whether an error is present, not its value, so a failed wait with code 0 still
            // ends as "error".
            end = waiter.Error() ? "error" : "count";
        } else if (timed && std::chrono::steady_clock::now() >= deadline) {
            end = "timeout";
        }
    }
    const bool failed = end == "error";
    // Read before Stop, whose abort makes a pending wait fail too; that later error belongs to the
    // ending, not to the card.
    const int error = failed ? waiter.Error().value_or(0) : 0;
    if (!waiter.Stop()) {
        throw CouldNotRun("card " + std::to_string(card.index) +
                              " refused AbortRequest: its wait is still pending",
                          "end the program; the card's driver holds the wait");
    }
    // Picks up interrupts queued after the last round. The thread has ended by now, so seen is
    // final from here on.
    show();
    if (failed) {
        ThrowIfRefused(card, error, faults);
    }

    // With --count 5 and 3 seen at the time-out this is true and the exit is Failed. Without
    // --count, a time-out or Ctrl-C is a normal end and gives Ok.
    const bool short_ = options.count != 0 && seen < options.count;
    if (options.json) {
        nlohmann::json line = {{"card", card.index}, {"end", end}, {"interrupts", seen}};
        if (end == "signal") {
            line["signal"] = strsignal(signal);
        }
        if (failed) {
            line["error"] = error;
            line["error_text"] = std::strerror(error);
        }
        PrintJsonLine(line);
    } else if (end == "signal") {
        std::cout << "IRQ request aborted." << std::endl;
    } else if (end == "timeout") {
        std::cout << "Timed out after " << options.timeout << " s: " << seen << " IRQ(s) detected."
                  << std::endl;
    } else if (end == "error") {
        std::cout << "Some error occurred in the driver (" << std::strerror(error)
                  << "). IRQ request aborted." << std::endl;
    }
    return failed || short_ ? Exit::Failed : Exit::Ok;
}

} // namespace

// The callback runs during parsing, after this function has returned, so it holds its own share of
// the options. exit is held by reference and must outlive the parse.
void AddWaitCommand(CLI::App &app, Exit &exit)
{
    auto options = std::make_shared<WaitOptions>();
    CLI::App *command = app.add_subcommand(
        "wait", "Wait for a card's interrupts and print one line for each (its count and "
                "time); Ctrl-C ends the wait through AbortRequest");
    AddCardArgument(*command, options->card);
    command->add_flag("--cos", options->cos,
                      "Change-of-state interrupts, with the samples of each group as the "
                      "window shows them");
    // The check applies to a value that was typed, so --count 0 is refused and "no limit" is had
    // only by leaving the option out.
    command->add_option("--count", options->count, "End after N interrupts (exit 1 if fewer came)")
        ->check(CLI::PositiveNumber);
    // CLI::Range lets NaN through, which would never time out.
    const CLI::Validator finite(
        [](std::string &text) {
            double value = 0.0;
            return CLI::detail::lexical_cast(text, value) && std::isfinite(value)
                       ? std::string()
                       : "not a finite number of seconds: " + text;
        },
        "FINITE");
    // The lower bound keeps out 0, which Wait takes as no time-out. The upper one, 1e7 s, is 1e16
    // ns and fits a 64-bit nanosecond clock.
    command->add_option("--timeout", options->timeout, "End after S seconds (up to 10000000)")
        ->check(finite)
        ->check(CLI::Range(0.001, 1e7));
    AddJournalOption(*command, options->journal);
    AddJsonFlag(*command, options->json);
    command->callback([options, &exit] { exit = Wait(*options); });
}

} // namespace keldrocards
