// Watchdog functions and EmergencyReboot.
//
// Calls for a bad index or a card of another kind do nothing and answer 0
// (WDGReadTemp: NaN). The model itself is in WatchdogCard.h; handling armed
// across the bank in Watchdogs.h.
#include "Exports.h"
#include "WatchdogCard.h"
#include "Watchdogs.h"

#include <cstdio>
#include <limits>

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

} // namespace

extern "C" {

uint32_t KELDRO_CALL WDGInit(int32_t card)
{
    Log("WDGInit", card);
    return OnWatchdog(card, 0u, [](WatchdogCard &, SimTime) { return 1u; });
}

uint32_t KELDRO_CALL WDGHandleIRQ(int32_t card, uint32_t action)
{
    Log("WDGHandleIRQ", card, action);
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
    return OnWatchdog(card, 0.0, [=](WatchdogCard &watchdog, SimTime) {
        return watchdog.SetTimeout(milliseconds, clockMHz).value_or(0.0);
    });
}

double KELDRO_CALL WDGSetResetDuration(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetResetDuration", card, milliseconds, clockMHz);
    return OnWatchdog(card, 0.0, [=](WatchdogCard &watchdog, SimTime) {
        return watchdog.SetResetDuration(milliseconds, clockMHz).value_or(0.0);
    });
}

uint32_t KELDRO_CALL WDGStart(int32_t card)
{
    Log("WDGStart", card);
    return OnWatchdog(card, 0u, [](WatchdogCard &watchdog, SimTime now) {
        watchdog.Start(now);
        WatchHandling(watchdog);
        return 1u;
    });
}

uint32_t KELDRO_CALL WDGPet(int32_t card)
{
    Log("WDGPet", card);
    return OnWatchdog(card, 0u, [](WatchdogCard &watchdog, SimTime now) {
        const bool petted = watchdog.Pet(now);
        WatchHandling(watchdog);
        return petted ? 1u : 0u;
    });
}

uint32_t KELDRO_CALL WDGStop(int32_t card)
{
    Log("WDGStop", card);
    return OnWatchdog(card, 0u,
                      [](WatchdogCard &watchdog, SimTime) { return watchdog.Stop() ? 1u : 0u; });
}

double KELDRO_CALL WDGReadTemp(int32_t card)
{
    Log("WDGReadTemp", card);
    return OnWatchdog(card, std::numeric_limits<double>::quiet_NaN(),
                      [](WatchdogCard &watchdog, SimTime) { return watchdog.Temperature(); });
}

uint32_t KELDRO_CALL WDGReadStatus(int32_t card)
{
    Log("WDGReadStatus", card);
    return OnWatchdog(card, 0u, [](WatchdogCard &watchdog, SimTime now) {
        return watchdog.faults().reportedStatus.value_or(watchdog.Status(now));
    });
}

// A simulation never reboots the machine it runs on: the call is recorded
// and told on stderr, and answers as set up.
uint32_t KELDRO_CALL EmergencyReboot(void)
{
    Log("EmergencyReboot");
    const uint32_t result = EmergencyRebootResult();
    std::fprintf(stderr, "keldro-sim: EmergencyReboot: %s (simulated, the host is left alone)\n",
                 result != 0 ? "reboot under way" : "failing as set up");
    return result;
}

} // extern "C"
