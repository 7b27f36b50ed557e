/*
 * Runs a plan's checks against the cards of a bank and reports to the sinks as it goes. RunPlan
 * first finds the card for each planned one and refuses checks that do not fit, then lays out an
 * empty result per check, and only then starts the sinks and a CheckRunner per card. A failed
 * check is recorded and the run goes on; a Stopped or CouldNotRun thrown by a check ends the run,
 * and its reason is kept in bailOut. Interrupt and sample checks share one path: refuse a busy
 * card, start a waiter, raise, collect, stop.
 */
#include "PlanRun.h"

#include "Command.h"
#include "SignalPipe.h"
#include "Waiter.h"
#include "WatchdogRoutines.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <keldro/Control.h>
#include <keldro/Inspect.h>
#include <poll.h>
#include <unistd.h>

namespace keldrocards {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A wait must be blocked in the card before the write that raises the
// interrupt: a real card's interrupt that comes before it may be lost.
constexpr auto kPendingPatience = 10s;
// After the count expected has come, how long extra interrupts are given
// to show that there were too many.
constexpr auto kExtraGrace = 200ms;

// A signal ends the run: checked between checks and during waits.
struct Stopped
{
    // Copied to PlanRun::bailOut, so this text is what the reports show as the reason.
    std::string why;
};

std::string HostName()
{
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name is
    // terminated even if it is cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "unknown";
    }
    return name;
}

// With %g whole numbers carry no decimals, 5.0 gives "5 s" and 0.25 gives "0.25 s", and at most
// six significant digits are shown.
std::string Seconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::string WriteText(const PlanWrite &write)
{
    return RegisterText(write.value, write.access.widthBits) + " at " + Hex(write.offset, 2) +
           " (" + write.access.Function(true) + ")";
}

// The three bytes of a group are parted by one space and groups by two, so the groups can be told
// apart in a report; no groups give an empty text.
std::string SamplesText(const std::vector<std::array<uint8_t, 3>> &groups)
{
    std::string text;
    for (const auto &group : groups) {
        text += (text.empty() ? "" : "  ") + RegisterText(group[0], 8) + " " +
                RegisterText(group[1], 8) + " " + RegisterText(group[2], 8);
    }
    return text;
}

// Carries out one card's checks. Each method fills expected, seen and passed of the result it is
// given; one that returns early leaves passed as it came. Returning means the check has an
// outcome, good or bad, while throwing means no more checks can be run.
class CheckRunner
{
public:
    CheckRunner(const CardRef &card, SignalPipe *signals) : card_(card), signals_(signals) {}

    void Run(const PlanCheck &check, CheckResult &result)
    {
        switch (check.kind) {
        case PlanCheck::Kind::Write:
            return Write(check, result);
        case PlanCheck::Kind::Read:
            return Read(check, result);
        case PlanCheck::Kind::Interrupts:
            return Interrupts(check, result);
        case PlanCheck::Kind::Samples:
            return Samples(check, result);
        case PlanCheck::Kind::WatchdogCheck:
            return WatchdogChecked(result);
        case PlanCheck::Kind::WatchdogTest:
            return WatchdogTimed(check, result);
        }
    }

private:
    void Write(const PlanCheck &check, CheckResult &result) const
    {
        result.expected = "a register takes " + WriteText(check.write);
        // Passing means that a register took the write; the value is not read back.
        result.passed =
            WriteRegister(card_.index, check.write.access, check.write.offset, check.write.value);
        result.seen = result.passed ? "written" : "no register took the write";
    }

    void Read(const PlanCheck &check, CheckResult &result) const
    {
        const unsigned width = check.write.access.widthBits;
        const uint32_t value = ReadRegister(card_.index, check.write.access, check.write.offset);
        result.expected = RegisterText(check.expect, width) + " under mask " +
                          RegisterText(check.mask, width) + " at " + Hex(check.write.offset, 2) +
                          " (" + check.write.access.Function(false) + ")";
        result.seen = RegisterText(value, width) + " (" + RegisterText(value & check.mask, width) +
                      " under the mask)";
        // Only the value read is masked, so expect must have no bits outside the mask. With mask
        // 0x0F, a value of 0xA5 gives 0x05 and matches an expect of 0x05; an expect of 0xA5 could
        // never match.
        result.passed = (value & check.mask) == check.expect;
    }

    // Starts a waiter and, once its wait is blocked in the card, makes the
    // check's write; false, with why, if either fails.
    bool StartAndRaise(const PlanCheck &check, Waiter &waiter, CheckResult &result)
    {
        // Polls each millisecond until the card reports a pending wait. A wait that ends before
        // that fails the check, except when the card was busy, which ends the run.
        const auto patience = Clock::now() + kPendingPatience;
        while (!waiter.Pending()) {
            if (waiter.Finished()) {
                ThrowIfBusy(waiter);
                result.seen = "the wait ended before the raise: " + WaitError(waiter);
                return false;
            }
            if (Clock::now() > patience) {
                result.seen = "no wait became pending in the card";
                return false;
            }
            Pause(1ms);
        }
        // Reached only with the wait pending, so the interrupt this write causes has something to
        // receive it. A check with no raise just returns true here and waits for an interrupt from
        // elsewhere.
        if (check.raise && !WriteRegister(card_.index, check.raise->access, check.raise->offset,
                                          check.raise->value)) {
            result.seen = "the raise write " + WriteText(*check.raise) + " reached no register";
            return false;
        }
        return true;
    }

    // A wait of the window or of another thread holds the card.
    void ThrowIfBusy(Waiter &waiter) const
    {
        // Error() is an optional, and an empty one does not equal EBUSY, so a wait without an
        // error passes. Throwing rather than failing the check is deliberate in effect: the card's
        // state says nothing about what the plan expected.
        if (waiter.Error() == EBUSY) {
            throw CouldNotRun("card " + std::to_string(card_.index) +
                                  " is busy: it already has a pending IRQ request",
                              "end the detection that holds it, then run the plan again");
        }
    }

    // Before a wait of ours: one already pending is someone else's.
    void RefuseIfPending() const
    {
        // Must be called before the Waiter is made, since afterwards the pending wait could be our
        // own. Another program can still get in between the two, and ThrowIfBusy catches that
        // case.
        if (keldro::WaitPending(card_.index)) {
            throw CouldNotRun("card " + std::to_string(card_.index) +
                                  " is busy: it already has a pending IRQ request",
                              "end the detection that holds it (the window's \"Abort IRQ "
                              "Detect\", or the other run), then run the plan again");
        }
    }

    // A wait the card would not abort still holds it: nothing further can
    // be checked on the card, nor trusted of the checks after.
    void StopOrThrow(Waiter &waiter) const
    {
        if (!waiter.Stop()) {
            throw CouldNotRun("card " + std::to_string(card_.index) +
                                  " refused AbortRequest: its wait is still pending",
                              "end the program that holds the card's driver, or reload the "
                              "driver, then run the plan again");
        }
    }

    // Gives the system's text for the error, or plain "wait ended" when the waiter stopped without
    // one.
    static std::string WaitError(Waiter &waiter)
    {
        const std::optional<int> error = waiter.Error();
        return error ? std::string("wait failed: ") + std::strerror(*error) : "wait ended";
    }

    // Collects interrupts until enough came, or the deadline, or a signal.
    void Collect(Waiter &waiter, std::vector<Interrupt> &got, uint64_t enough,
                 Clock::time_point deadline) const
    {
        // Take() may hand over several interrupts at once, so got can end up larger than enough;
        // callers must compare the count themselves.
        while (got.size() < enough && !waiter.Finished()) {
            // The time left is worked out anew on each pass, so waking early for one interrupt or
            // a signal does not extend the deadline.
            const int left = PollTimeout(deadline - Clock::now());
            if (left == 0) {
                break;
            }
            // poll skips an entry whose descriptor is negative, so -1 lets the same call serve a
            // run without signals.
            pollfd fds[2] = {{waiter.fd(), POLLIN, 0},
                             {signals_ != nullptr ? signals_->fd() : -1, POLLIN, 0}};
            // The result is not needed: whether poll timed out, was interrupted or saw data, the
            // lines below look at both sources and the loop tests the clock again.
            poll(fds, 2, left);
            for (Interrupt &interrupt : waiter.Take()) {
                got.push_back(std::move(interrupt));
            }
            if (signals_ != nullptr && signals_->Taken() != 0) {
                throw Stopped{"stopped by a signal"};
            }
        }
        // Picks up what came after the last Take() in the loop, including the case where the
        // waiter finished or the deadline had passed before the loop began.
        for (Interrupt &interrupt : waiter.Take()) {
            got.push_back(std::move(interrupt));
        }
    }

    void Interrupts(const PlanCheck &check, CheckResult &result)
    {
        result.expected = std::to_string(check.interrupts) + " interrupt(s) within " +
                          Seconds(check.withinSeconds) +
                          (check.raise ? " of the write " + WriteText(*check.raise) : "");
        RefuseIfPending();
        Waiter waiter(card_.index, 0, 0);
        if (!StartAndRaise(check, waiter, result)) {
            return;
        }
        // The clock for the deadline starts after the raise write, so time spent waiting for the
        // wait to become pending is not taken from withinSeconds.
        const auto raised = Clock::now();
        const auto deadline = raised + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(check.withinSeconds));
        std::vector<Interrupt> got;
        Collect(waiter, got, check.interrupts, deadline);
        // The count must be exact, so reaching it is not enough. If 3 are expected and 3 came,
        // this waits for a fourth until kExtraGrace is over; a fourth makes the check fail.
        if (got.size() >= check.interrupts) {
            Collect(waiter, got, check.interrupts + 1, Clock::now() + kExtraGrace);
        }
        StopOrThrow(waiter);
        // Interrupts that arrived between the last Collect and the stop still count, so the total
        // is taken only after the waiter has been stopped.
        for (Interrupt &interrupt : waiter.Take()) {
            got.push_back(std::move(interrupt));
        }
        ThrowIfBusy(waiter);
        result.passed = got.size() == check.interrupts;
        result.seen = std::to_string(got.size()) + " interrupt(s)";
        if (!got.empty()) {
            // Measured from raised to the interrupt's own time stamp, not to when it was
            // collected, then rounded to a millisecond: 0.0123456 becomes 0.012.
            const double last = std::chrono::duration<double>(got.back().steady - raised).count();
            result.seen +=
                ", the last " + Seconds(std::round(last * 1000.0) / 1000.0) + " after the raise";
        }
        // ECANCELED is let through, as the wait was just aborted by StopOrThrow. Any other error
        // fails the check even if the count was right.
        if (const auto error = waiter.Error(); error && *error != ECANCELED) {
            result.passed = false;
            result.seen += "; " + WaitError(waiter);
        }
    }

    void Samples(const PlanCheck &check, CheckResult &result)
    {
        result.expected = "an interrupt within " + Seconds(check.withinSeconds) + " with samples" +
                          SamplesText(check.samples).insert(0, " ");
        // Asks for as many groups as the card has, or as many as the plan lists when CosGroups
        // gives none for the device. FitChecks has already refused a plan that lists more than a
        // known count.
        const int cardGroups = CosGroups(card_.deviceId);
        const auto groups = static_cast<uint32_t>(
            cardGroups > 0 ? cardGroups : static_cast<int>(check.samples.size()));
        RefuseIfPending();
        Waiter waiter(card_.index, groups, 1);
        if (!StartAndRaise(check, waiter, result)) {
            return;
        }
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(check.withinSeconds));
        std::vector<Interrupt> got;
        // One interrupt is enough here: only the first one's samples are compared, and later ones
        // do not matter.
        Collect(waiter, got, 1, deadline);
        StopOrThrow(waiter);
        ThrowIfBusy(waiter);
        if (got.empty()) {
            result.seen = "no interrupt";
            if (const auto error = waiter.Error(); error && *error != ECANCELED) {
                result.seen += "; " + WaitError(waiter);
            }
            return;
        }
        std::vector<std::array<uint8_t, 3>> seen;
        const std::vector<uint8_t> &bytes = got.front().samples;
        // Three bytes make a group, and only as many groups as the plan lists are compared, so
        // further groups of the card are ignored. If 2 groups are planned and 4 bytes came, g = 1
        // would need byte 5, so only one group is taken and the comparison below fails.
        for (std::size_t g = 0; g < check.samples.size() && 3 * g + 2 < bytes.size(); ++g) {
            seen.push_back({bytes[3 * g], bytes[3 * g + 1], bytes[3 * g + 2]});
        }
        result.seen = "an interrupt with samples " + SamplesText(seen);
        result.passed = seen == check.samples;
    }

    void WatchdogChecked(CheckResult &result) const
    {
        // Fixed text, not derived from the routine, so it has to be changed along with
        // CheckWatchdog if the timeout or the steps change.
        result.expected = "armed with a 2000 ms timeout, running, petted, time left within the "
                          "timeout, stopped";
        const WatchdogCheck check = CheckWatchdog(card_);
        result.passed = check.passed;
        char text[160];
        // The string behind c_str() is a temporary that lives until the end of this full
        // expression, so it is still there while snprintf reads it; do not move the pointer into a
        // variable.
        std::snprintf(text, sizeof text, "timeout %.3f ms, time left %s", check.timeoutMs,
                      check.timeLeftMs ? (std::to_string(*check.timeLeftMs) + " ms").c_str()
                                       : "unknown");
        result.seen = check.passed ? std::string(text) + ", stopped" : check.failure;
    }

    void WatchdogTimed(const PlanCheck &check, CheckResult &result) const
    {
        // TimeWatchdog gets the signal pipe itself, so a signal during the long wait comes back as
        // Cancelled and is turned into Stopped here. Its progress messages are dropped.
        const WatchdogTiming timing = TimeWatchdog(card_, signals_, [](const std::string &) {});
        char text[160];
        std::snprintf(text, sizeof text, "timed out %.0f ms (within %.0f ms) after the last pet",
                      timing.timeoutMs, check.toleranceMs);
        // Copied into the string before text is used again below. It can only be written after the
        // timing, because the timeout it names comes from there.
        result.expected = text;
        if (timing.end == WatchdogTiming::End::Cancelled) {
            throw Stopped{"stopped by a signal"};
        }
        if (timing.end != WatchdogTiming::End::TimedOut) {
            result.seen = timing.failure;
            return;
        }
        std::snprintf(text, sizeof text, "timed out %.0f ms after the last pet", timing.measuredMs);
        result.seen = text;
        // The tolerance counts both ways and includes its ends: with a timeout of 2000 ms and a
        // tolerance of 250, 1750 to 2250 ms passes. The unrounded times are compared, not the
        // whole milliseconds shown.
        result.passed = std::abs(timing.measuredMs - timing.timeoutMs) <= check.toleranceMs;
    }

    // A sleep that a signal cuts short. Without a signal pipe the descriptor is -1, which poll
    // ignores, so it simply waits out the time.
    void Pause(std::chrono::milliseconds how) const
    {
        pollfd fd = {signals_ != nullptr ? signals_->fd() : -1, POLLIN, 0};
        poll(&fd, 1, static_cast<int>(how.count()));
        if (signals_ != nullptr && signals_->Taken() != 0) {
            throw Stopped{"stopped by a signal"};
        }
    }

    // A reference, so the CardRef must outlive the runner and not move; RunPlan's list of resolved
    // cards no longer grows once the runners start.
    const CardRef &card_;
    // May be null, which means the run cannot be stopped by a signal.
    SignalPipe *signals_;
};

// The bank card a plan's [[card]] names; CouldNotRun if none.
CardRef Resolve(const PlanCard &planned, const keldro::BankSetup &bank,
                const std::vector<CardRef> &cards, const std::string &bankName)
{
    // Number, name and address are tried in turn and a later match replaces an earlier one, so the
    // address wins over the name and the name over the number. Of several cards with the same name
    // the first is taken.
    std::optional<int32_t> index = planned.number;
    if (!planned.name.empty()) {
        const auto found = std::find_if(cards.begin(), cards.end(), [&](const CardRef &card) {
            return card.name == planned.name;
        });
        if (found != cards.end()) {
            index = found->index;
        }
    }
    if (!planned.pci.empty()) {
        // The position in bank.cards is used below as a position in cards, so both lists must be
        // in the same order.
        for (std::size_t i = 0; i < bank.cards.size(); ++i) {
            const auto pci = keldro::DescribePciCard(bank.cards[i]);
            if (pci && pci->address == planned.pci) {
                index = static_cast<int32_t>(i);
            }
        }
    }
    // Catches a plan whose name or address matched nothing as well as a number outside the bank;
    // the test for negative comes before the cast to an unsigned type.
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= cards.size()) {
        throw CouldNotRun("the plan's card " + planned.Label() + " (line " +
                              std::to_string(planned.line) + ") is not in " + bankName,
                          "add the card to the bank file ('keldro-cards draft --append'), or "
                          "name the bank in the plan's 'bank'");
    }
    const CardRef &card = cards[static_cast<std::size_t>(*index)];
    // A card that did not answer cannot be checked, and FitChecks next relies on its device ID.
    if (!card.queried) {
        throw CouldNotRun("the plan's card " + planned.Label() + " (card " +
                              std::to_string(card.index) + ") does not answer QueryCardInfo",
                          "run 'keldro-cards check' to see what stops it");
    }
    return card;
}

// Checks that do not fit the card they are planned for are the plan's
// faults, reported at their line before anything runs.
void FitChecks(const Plan &plan, const PlanCard &planned, const CardRef &card)
{
    for (const PlanCheck &check : planned.checks) {
        const bool watchdog = check.kind == PlanCheck::Kind::WatchdogCheck ||
                              check.kind == PlanCheck::Kind::WatchdogTest;
        if (watchdog && !IsWatchdog(card.deviceId)) {
            throw PlanError(plan.path, check.line,
                            "check '" + check.name + "': card " + std::to_string(card.index) +
                                " (device " + Hex(card.deviceId, 4) + ") is not a watchdog card");
        }
        const int groups = CosGroups(card.deviceId);
        // The limit applies only when the card's number of groups is known, that is, above 0.
        // Listing fewer groups than the card has is allowed.
        if (check.kind == PlanCheck::Kind::Samples && groups > 0 &&
            check.samples.size() > static_cast<std::size_t>(groups)) {
            throw PlanError(plan.path, check.line,
                            "check '" + check.name + "' expects " +
                                std::to_string(check.samples.size()) + " groups, card " +
                                std::to_string(card.index) + " has " + std::to_string(groups));
        }
    }
}

} // namespace

// Count(false) is not the rest of Count(true): a check that did not run is in neither.
std::size_t PlanRun::Count(bool passed) const
{
    std::size_t count = 0;
    for (const CardRun &card : cards) {
        for (const CheckResult &result : card.results) {
            count += result.ran && result.passed == passed ? 1 : 0;
        }
    }
    return count;
}

// A PlanError or CouldNotRun from the preparation goes to the caller and no sink hears of the run.
// Once the sinks have been started, those two reasons to stop, Stopped and CouldNotRun, are caught
// and Finished still follows. The sinks are borrowed, and signals may be null.
PlanRun RunPlan(const Plan &plan, std::vector<ResultSink *> sinks, SignalPipe *signals)
{
    PlanRun run;
    run.plan = plan.path;
    run.host = HostName();
    run.start = std::chrono::system_clock::now();

    keldro::BankSetup bank;
    if (plan.bank) {
        std::string error;
        std::optional<keldro::BankSetup> loaded = keldro::LoadBankFile(*plan.bank, error);
        if (!loaded) {
            throw CouldNotRun("the plan's bank cannot be read: " + error,
                              "mend the bank file, or the plan's 'bank' (line " +
                                  std::to_string(plan.bankLine) + ")");
        }
        bank = std::move(*loaded);
        // Has to come before ListCards below, because Resolve matches positions in this bank
        // against positions in that list.
        keldro::UseBank(bank);
        run.bank = *plan.bank;
    } else {
        bank = ServedBank();
        const std::optional<std::string> file = keldro::FindBankFile();
        run.bank = file ? *file : "the simulated default bank";
    }

    const std::vector<CardRef> cards = ListCards();
    // All cards are resolved and fitted before the first check, so a mistake in the last card of a
    // plan is found before any check has written to the first.
    std::vector<CardRef> resolved;
    for (const PlanCard &planned : plan.cards) {
        resolved.push_back(Resolve(planned, bank, cards, run.bank));
        FitChecks(plan, planned, resolved.back());
    }
    for (std::size_t i = 0; i < plan.cards.size(); ++i) {
        CardRun card;
        card.label = plan.cards[i].Label();
        card.identity = IdentifyCard(bank, resolved[i]);
        // Results are laid out in the order of the plan's checks, so index c means the same check
        // in both lists below. It also gives reports the name and kind of checks that are never
        // reached.
        for (const PlanCheck &check : plan.cards[i].checks) {
            CheckResult result;
            result.name = check.name;
            result.kind = KindName(check.kind);
            result.line = check.line;
            card.results.push_back(result);
        }
        run.cards.push_back(std::move(card));
    }
    // From here on run.cards must not grow or be reordered, as sinks may remember a card by its
    // address.
    for (ResultSink *sink : sinks) {
        sink->Started(run, plan.CheckCount());
    }

    // Counts finished checks across all cards, so numbering goes on from one card to the next and
    // the first check is 1.
    std::size_t number = 0;
    try {
        for (std::size_t i = 0; i < plan.cards.size(); ++i) {
            CheckRunner runner(resolved[i], signals);
            for (std::size_t c = 0; c < plan.cards[i].checks.size(); ++c) {
                if (signals != nullptr && signals->Taken() != 0) {
                    throw Stopped{"stopped by a signal"};
                }
                CheckResult &result = run.cards[i].results[c];
                // Made before the check and asked after it. If ThrowIfAny throws, ran is not set,
                // so the outcome just recorded counts as neither passed nor failed and no sink
                // gets a Checked call for it.
                const FaultWatch faults;
                const auto began = Clock::now();
                runner.Run(plan.cards[i].checks[c], result);
                result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
                faults.ThrowIfAny(resolved[i]);
                // Set before the sinks are called, so that counts they take from the run include
                // this check.
                result.ran = true;
                ++number;
                for (ResultSink *sink : sinks) {
                    sink->Checked(run.cards[i], result, number);
                }
            }
        }
    } catch (const Stopped &stop) {
        run.bailOut = stop.why;
    } catch (const CouldNotRun &fault) {
        // Only the cause is kept for the reports, not the advice that was given along with it.
        run.bailOut = fault.cause();
    }
    // Taken before Finished, so the time the sinks need for writing is not part of the run.
    run.end = std::chrono::system_clock::now();
    for (ResultSink *sink : sinks) {
        sink->Finished(run);
    }
    return run;
}

} // namespace keldrocards
