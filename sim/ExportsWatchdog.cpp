// Watchdog functions and EmergencyReboot.
//
// Calls for a bad index or a card of another kind do nothing and answer 0
// (WDGReadTemp: NaN). The model itself is in WatchdogCard.h; handling armed
// across the bank in Watchdogs.h.
#include "Exports.h"
#include "WatchdogCard.h"
#include "Watchdogs.h"
#include "hw/KernelWatchdog.h"
#include "hw/RealCard.h"
#include "hw/Reboot.h"
#include "hw/Report.h"

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

using namespace sim;

namespace {

// Runs an action on the watchdog card at an index, as it stands now.
template <typename Action, typename Result>
Result OnWatchdog(int32_t card, Result otherwise, Action action)
{
    auto bank = Bank::Instance().Lock();
    const SimTime now = Now();
    WatchdogCard *watchdog = SettledWatchdog(bank, card, now);
    return watchdog != nullptr ? action(*watchdog, now) : otherwise;
}

// The same for a card served by a kernel watchdog; nothing when the card
// is not real, otherwise when it is real but not a watchdog.
template <typename Action, typename Result>
std::optional<Result> OnKernelWatchdog(int32_t card, Result otherwise, Action action)
{
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    if (found == nullptr || found->Real() == nullptr) {
        return std::nullopt;
    }
    hw::KernelWatchdog *watchdog = found->Real()->watchdog();
    return watchdog != nullptr ? action(*watchdog) : otherwise;
}

} // namespace

extern "C" {

uint32_t KELDRO_CALL WDGInit(int32_t card)
{
    Log("WDGInit", card);
    if (const auto real = OnKernelWatchdog(card, 0u, [](hw::KernelWatchdog &) { return 1u; })) {
        return *real;
    }
    return OnWatchdog(card, 0u, [](WatchdogCard &, SimTime) { return 1u; });
}

uint32_t KELDRO_CALL WDGHandleIRQ(int32_t card, uint32_t action)
{
    Log("WDGHandleIRQ", card, action);
    if (const auto real = OnKernelWatchdog(card, 0u, [action](hw::KernelWatchdog &watchdog) {
            // The kernel's watchdog interface has no interrupt handling to arm.
            hw::Note("DeviceNote", watchdog.device() + ": WDGHandleIRQ action " +
                                       std::to_string(action) +
                                       " not armed: the kernel "
                                       "watchdog interface has no interrupt handling");
            return 0u;
        })) {
        return *real;
    }
    return OnWatchdog(card, 0u, [action](WatchdogCard &watchdog, SimTime) {
        if (!watchdog.Arm(action)) {
            return 0u;
        }
        WatchHandling(watchdog);
        return 1u;
    });
}

// Both answer the milliseconds the card achieves at the clock given; 0 when
// the card refuses the arguments.
double KELDRO_CALL WDGSetTimeout(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetTimeout", card, milliseconds, clockMHz);
    if (const auto real = OnKernelWatchdog(card, 0.0, [=](hw::KernelWatchdog &watchdog) {
            return watchdog.SetTimeout(milliseconds);
        })) {
        return *real;
    }
    return OnWatchdog(card, 0.0, [=](WatchdogCard &watchdog, SimTime) {
        return watchdog.SetTimeout(milliseconds, clockMHz).value_or(0.0);
    });
}

double KELDRO_CALL WDGSetResetDuration(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetResetDuration", card, milliseconds, clockMHz);
    if (const auto real = OnKernelWatchdog(card, 0.0, [](hw::KernelWatchdog &watchdog) {
            hw::Note("DeviceNote", watchdog.device() + ": WDGSetResetDuration not applied: the "
                                                       "kernel watchdog interface has no reset "
                                                       "duration");
            return 0.0;
        })) {
        return *real;
    }
    return OnWatchdog(card, 0.0, [=](WatchdogCard &watchdog, SimTime) {
        return watchdog.SetResetDuration(milliseconds, clockMHz).value_or(0.0);
    });
}

uint32_t KELDRO_CALL WDGStart(int32_t card)
{
    Log("WDGStart", card);
    if (const auto real = OnKernelWatchdog(
            card, 0u, [](hw::KernelWatchdog &watchdog) { return watchdog.Start() ? 1u : 0u; })) {
        return *real;
    }
    return OnWatchdog(card, 0u, [](WatchdogCard &watchdog, SimTime now) {
        watchdog.Start(now);
        WatchHandling(watchdog);
        return 1u;
    });
}

uint32_t KELDRO_CALL WDGPet(int32_t card)
{
    Log("WDGPet", card);
    if (const auto real = OnKernelWatchdog(
            card, 0u, [](hw::KernelWatchdog &watchdog) { return watchdog.Pet() ? 1u : 0u; })) {
        return *real;
    }
    return OnWatchdog(card, 0u, [](WatchdogCard &watchdog, SimTime now) {
        const bool petted = watchdog.Pet(now);
        WatchHandling(watchdog);
        return petted ? 1u : 0u;
    });
}

uint32_t KELDRO_CALL WDGStop(int32_t card)
{
    Log("WDGStop", card);
    if (const auto real = OnKernelWatchdog(
            card, 0u, [](hw::KernelWatchdog &watchdog) { return watchdog.Stop() ? 1u : 0u; })) {
        return *real;
    }
    return OnWatchdog(card, 0u,
                      [](WatchdogCard &watchdog, SimTime) { return watchdog.Stop() ? 1u : 0u; });
}

double KELDRO_CALL WDGReadTemp(int32_t card)
{
    Log("WDGReadTemp", card);
    if (const auto real =
            OnKernelWatchdog(card, std::numeric_limits<double>::quiet_NaN(),
                             [](hw::KernelWatchdog &watchdog) { return watchdog.Temperature(); })) {
        return *real;
    }
    return OnWatchdog(card, std::numeric_limits<double>::quiet_NaN(),
                      [](WatchdogCard &watchdog, SimTime) { return watchdog.Temperature(); });
}

uint32_t KELDRO_CALL WDGReadStatus(int32_t card)
{
    Log("WDGReadStatus", card);
    if (const auto real = OnKernelWatchdog(
            card, 0u, [](hw::KernelWatchdog &watchdog) { return watchdog.Status(); })) {
        return *real;
    }
    return OnWatchdog(card, 0u, [](WatchdogCard &watchdog, SimTime now) {
        return watchdog.faults().reportedStatus.value_or(watchdog.Status(now));
    });
}

// A simulation never reboots the machine it runs on: the call is recorded
// and told on stderr, and answers as set up.
uint32_t KELDRO_CALL EmergencyReboot(void)
{
    Log("EmergencyReboot");
    if (const auto real = hw::EmergencyRebootOfBank()) {
        return *real;
    }
    const uint32_t result = EmergencyRebootResult();
    std::fprintf(stderr, "keldro-sim: EmergencyReboot: %s (simulated, the host is left alone)\n",
                 result != 0 ? "reboot under way" : "failing as set up");
    return result;
}

} // extern "C"
