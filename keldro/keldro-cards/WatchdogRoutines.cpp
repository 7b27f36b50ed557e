/*
 * Runs two tests on a card's watchdog and tells by the card's identity string whether it is a
 * kernel one. Both tests set the timeout, start the watchdog and then hand it to a guard object,
 * so a later early return still sends a stop. The short test ends at its first failing step. The
 * timing test sleeps between pets in waits that a signal can cut short, then polls the status bit
 * until it falls or a limit passes.
 */
#include "WatchdogRoutines.h"

#include "SignalPipe.h"

#include <KELDRO.h>
#include <chrono>
#include <keldro/Control.h>
#include <poll.h>
#include <string_view>
#include <thread>

namespace keldrocards {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPetInterval = 1000ms;
// The pet loop makes one turn more than this, and its log line spells out the 3 itself, so the two
// change together.
constexpr int kPets = 3;
// Finer than the window's 100 ms, so the time-out is measured closely.
constexpr auto kWatchInterval = 5ms;

// WDGStop on the way out, unless told the watchdog is already stopped.
class StopGuard
{
public:
    explicit StopGuard(int32_t card) : card_(card) {}
    ~StopGuard()
    {
        if (armed_) {
            WDGStop(card_);
        }
    }
    // A copy would send its own WDGStop when destroyed, possibly while the test still runs.
    StopGuard(const StopGuard &) = delete;
    StopGuard &operator=(const StopGuard &) = delete;
    void Release() { armed_ = false; }

private:
    int32_t card_;
    bool armed_ = true;
};

// Sleeps until the time, or until a signal; true if a signal came.
bool SleepUntil(Clock::time_point until, SignalPipe *signals)
{
    for (;;) {
        // Rounded up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and return
        // before the time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (signals == nullptr) {
            std::this_thread::sleep_for(left);
            continue;
        }
        pollfd fd = {signals->fd(), POLLIN, 0};
        // A poll that is interrupted or wakes with nothing taken goes round again, and the wait is
        // worked out afresh from the fixed end time.
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0 && signals->Taken() != 0) {
            return true;
        }
    }
}

} // namespace

WatchdogCheck CheckWatchdog(const CardRef &card)
{
    WatchdogCheck check;
    const int32_t index = card.index;
    WDGInit(index);
    check.timeoutMs = WDGSetTimeout(index, kTestTimeoutMs, kTestClockMHz);
    if (check.timeoutMs <= 0.0) {
        check.failure = "WDGSetTimeout refused a timeout of 2000 ms";
        return check;
    }
    if (WDGStart(index) == 0) {
        check.failure = "WDGStart refused to arm the watchdog";
        return check;
    }
    // Created only once WDGStart has succeeded, so the returns above send no stop.
    StopGuard stop(index);
    if (!WatchdogRunning(card)) {
        check.failure = "the status bit reads 0 right after WDGStart";
        return check;
    }
    if (WDGPet(index) == 0) {
        check.failure = "WDGPet answered 0 on the running watchdog";
        return check;
    }
    check.timeLeftMs = keldro::WatchdogTimeLeft(index);
    // An empty reading skips the range test and does not fail the check. With a timeout of 2000
    // ms, 1999.5 passes while 0 and 2000.1 fail.
    if (check.timeLeftMs && (*check.timeLeftMs <= 0.0 || *check.timeLeftMs > check.timeoutMs)) {
        check.failure = "time left after a pet is " + std::to_string(*check.timeLeftMs) +
                        " ms, outside (0, " + std::to_string(check.timeoutMs) + "] ms";
        return check;
    }
    // Released first because the explicit stop's answer is needed, and the guard would otherwise
    // send a second one.
    stop.Release();
    if (WDGStop(index) == 0) {
        check.failure = "WDGStop answered 0: the watchdog was not stopped (nowayout?)";
        return check;
    }
    if (WatchdogRunning(card)) {
        check.failure = "the status bit still reads 1 after WDGStop";
        return check;
    }
    check.passed = true;
    return check;
}

WatchdogTiming TimeWatchdog(const CardRef &card, SignalPipe *signals,
                            const std::function<void(const std::string &)> &say)
{
    WatchdogTiming timing;
    const int32_t index = card.index;
    timing.timeoutMs = WDGSetTimeout(index, kTestTimeoutMs, kTestClockMHz);
    WDGSetResetDuration(index, kTestResetMs, kTestClockMHz);
    if (WDGStart(index) == 0) {
        timing.failure = "WDGStart refused to arm the watchdog";
        return timing;
    }
    StopGuard stop(index);
    say("Watchdog timing started...");
    // Stops the watchdog before logging the cancellation, then disarms the guard so that the stop
    // is sent once.
    const auto cancelled = [&] {
        WDGStop(index);
        stop.Release();
        say("Watchdog timing cancelled.");
        timing.end = WatchdogTiming::End::Cancelled;
        timing.failure = "cancelled by a signal";
        return timing;
    };

    auto tick = Clock::now();
    auto lastPet = tick;
    for (int pets = 1; pets <= kPets + 1; ++pets) {
        // Stepping from the previous tick, not from now, keeps delays from adding up: the ticks
        // fall 1, 2, 3 and 4 s after the start. The fourth only checks that the watchdog still
        // runs 1 s after the last pet.
        tick += kPetInterval;
        if (SleepUntil(tick, signals)) {
            return cancelled();
        }
        if (!WatchdogRunning(card)) {
            say("Watchdog timed out early!");
            timing.end = WatchdogTiming::End::Early;
            timing.failure = "timed out early, before pet " + std::to_string(pets);
            return timing;
        }
        if (pets <= kPets) {
            WDGPet(index);
            lastPet = Clock::now();
            say("Petting watchdog, pet " + std::to_string(pets) + " of 3...");
        }
    }
    say("Waiting for timeout...");
    // A watchdog that never runs out is given its timeout again on top.
    const auto giveUp =
        lastPet + 2 * std::chrono::duration<double, std::milli>(timing.timeoutMs) + 5s;
    while (WatchdogRunning(card)) {
        // For a 2000 ms timeout the limit is 9 s after the last pet: twice 2 s, plus 5 s.
        if (Clock::now() > giveUp) {
            timing.end = WatchdogTiming::End::Never;
            timing.failure = "the watchdog did not time out";
            return timing;
        }
        if (SleepUntil(Clock::now() + kWatchInterval, signals)) {
            return cancelled();
        }
    }
    timing.measuredMs = std::chrono::duration<double, std::milli>(Clock::now() - lastPet).count();
    stop.Release();
    say("Watchdog timed out.");
    timing.end = WatchdogTiming::End::TimedOut;
    return timing;
}

namespace {

// The trailing space is part of the prefix, so "watchdog watchdog0" yields the name "watchdog0".
constexpr std::string_view kWatchdogIdentity = "watchdog ";

} // namespace

bool IsKernelWatchdog(const keldro::BankSetup &bank, const CardRef &card)
{
    return DeviceIdentity(bank, card.index).starts_with(kWatchdogIdentity);
}

std::optional<std::string> KernelWatchdogName(const CardRef &card)
{
    const std::string identity = DeviceIdentity(ServedBank(), card.index);
    if (!identity.starts_with(kWatchdogIdentity)) {
        return std::nullopt;
    }
    return identity.substr(kWatchdogIdentity.size());
}

} // namespace keldrocards
