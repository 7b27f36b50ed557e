#include "Watchdogs.h"

#include "Control.h"
#include "WatchdogCard.h"
#include "keldro/AltStack.h"
#include "keldro/Journal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace keldro::sim {
namespace {

WatchdogCard *WatchdogAt(Bank::Access &bank, int32_t card)
{
    return dynamic_cast<WatchdogCard *>(bank.CardAt(card));
}

// Acts on every armed handling due by now, earliest expiry first; returns
// when the next armed handling falls due.
std::optional<SimTime> ActOnDueHandling(Bank::Access &bank, SimTime now)
{
    std::vector<std::pair<SimTime, int32_t>> due;
    std::optional<SimTime> next;
    for (int32_t card = 0; card < bank.CardCount(); ++card) {
        const WatchdogCard *watchdog = WatchdogAt(bank, card);
        const auto when = watchdog != nullptr ? watchdog->HandlingDue() : std::nullopt;
        if (!when) {
            continue;
        }
        if (*when <= now) {
            due.emplace_back(*when, card);
        } else if (!next || *when < *next) {
            next = when;
        }
    }
    std::ranges::sort(due);
    for (const auto &[when, card] : due) {
        SettledWatchdog(bank, card, now);
    }
    return next;
}

// Stands for the interrupt that expiry raises: sleeps until the next armed
// handling falls due on the host's clock and acts on it. With the manual
// clock AdvanceClock acts instead, and this thread only waits to be woken.
class ExpiryMonitor
{
public:
    // Started on first need and never stopped, like the bank it serves.
    static ExpiryMonitor &Instance()
    {
        static ExpiryMonitor *const monitor = new ExpiryMonitor;
        return *monitor;
    }
    static bool Started() { return started().load(); }

    void Wake() { wake_.notify_all(); }

private:
    ExpiryMonitor()
    {
        started().store(true);
        std::thread([this] { Run(); }).detach();
    }

    static std::atomic<bool> &started()
    {
        static std::atomic<bool> flag{false};
        return flag;
    }

    [[noreturn]] void Run()
    {
        const AltStack altStack; // the watchdogs' magic close runs here too
        auto bank = Bank::Instance().Lock();
        for (;;) {
            const auto next = ActOnDueHandling(bank, Now());
            if (next && !ManualClockInUse()) {
                wake_.wait_until(bank.lock(), *next);
            } else {
                wake_.wait(bank.lock());
            }
        }
    }

    std::condition_variable wake_;
};

std::atomic<uint32_t> &RebootResult()
{
    static std::atomic<uint32_t> result{1};
    return result;
}

} // namespace

void ReportHandling(int32_t card, uint32_t action)
{
    const std::string what = DescribeAction(action).value_or("unknown action");
    Bank::Instance().journal().Record("WDGIRQHandled", FormatArgs(card, action) + ", " + what);
    std::fprintf(stderr,
                 "libKELDRO: card %d: watchdog expired; IRQ handler action %u: %s "
                 "(simulated, the host is left alone)\n",
                 static_cast<int>(card), static_cast<unsigned>(action), what.c_str());
}

WatchdogCard *SettledWatchdog(Bank::Access &bank, int32_t card, SimTime now)
{
    WatchdogCard *watchdog = WatchdogAt(bank, card);
    if (watchdog != nullptr) {
        watchdog->SettleAndReport(now);
    }
    return watchdog;
}

void WatchHandling(const WatchdogCard &card)
{
    if (card.HandlingDue()) {
        ExpiryMonitor::Instance().Wake();
    }
}

uint32_t EmergencyRebootResult()
{
    return RebootResult().load();
}

void UseManualClock(bool manual)
{
    auto bank = Bank::Instance().Lock();
    SetManualClock(manual);
    // Back on the host's clock, a waiting monitor must learn its deadline.
    if (ExpiryMonitor::Started()) {
        ExpiryMonitor::Instance().Wake();
    }
}

void AdvanceClock(std::chrono::milliseconds by)
{
    if (by <= std::chrono::milliseconds::zero()) {
        return;
    }
    auto bank = Bank::Instance().Lock();
    MoveManualClock(by);
    if (ManualClockInUse()) {
        ActOnDueHandling(bank, Now());
    }
}

void SetEmergencyRebootResult(uint32_t result)
{
    RebootResult().store(result);
}

} // namespace keldro::sim
