// Watchdog functions and EmergencyReboot.
//
// Calls for a bad index or a card that is no watchdog do nothing and answer
// 0 (WDGReadTemp: NaN).
#include "Catalogue.h"
#include "Exports.h"
#include "Reboot.h"

#include <limits>

using namespace keldro;

namespace {

constexpr double kNoTemperature = std::numeric_limits<double>::quiet_NaN();

} // namespace

extern "C" {

uint32_t KELDRO_CALL WDGInit(int32_t card)
{
    Log("WDGInit", card);
    return OnCard(card, 0u, [](Card &found) { return found.WatchdogInit(); });
}

uint32_t KELDRO_CALL WDGHandleIRQ(int32_t card, uint32_t action)
{
    Log("WDGHandleIRQ", card, action);
    return OnCard(card, 0u, [action](Card &found) { return found.WatchdogHandleIrq(action); });
}

// Both answer the milliseconds the card achieves at the clock given; 0 when
// the card refuses the arguments.
double KELDRO_CALL WDGSetTimeout(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetTimeout", card, milliseconds, clockMHz);
    return OnCard(card, 0.0,
                  [=](Card &found) { return found.WatchdogSetTimeout(milliseconds, clockMHz); });
}

double KELDRO_CALL WDGSetResetDuration(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetResetDuration", card, milliseconds, clockMHz);
    return OnCard(card, 0.0, [=](Card &found) {
        return found.WatchdogSetResetDuration(milliseconds, clockMHz);
    });
}

uint32_t KELDRO_CALL WDGStart(int32_t card)
{
    Log("WDGStart", card);
    return OnCard(card, 0u, [](Card &found) { return found.WatchdogStart(); });
}

uint32_t KELDRO_CALL WDGPet(int32_t card)
{
    Log("WDGPet", card);
    return OnCard(card, 0u, [](Card &found) { return found.WatchdogPet(); });
}

uint32_t KELDRO_CALL WDGStop(int32_t card)
{
    Log("WDGStop", card);
    return OnCard(card, 0u, [](Card &found) { return found.WatchdogStop(); });
}

double KELDRO_CALL WDGReadTemp(int32_t card)
{
    Log("WDGReadTemp", card);
    return OnCard(card, kNoTemperature, [](Card &found) { return found.WatchdogTemperature(); });
}

uint32_t KELDRO_CALL WDGReadStatus(int32_t card)
{
    Log("WDGReadStatus", card);
    return OnCard(card, 0u, [](Card &found) { return found.WatchdogStatus(); });
}

// Restarts the computer only where a device of this machine serves the bank
// and its file allows it; a simulated bank's restart never touches the host.
uint32_t KELDRO_CALL EmergencyReboot(void)
{
    Log("EmergencyReboot");
    if (const auto real = EmergencyRebootOfBank()) {
        return *real;
    }
    return catalogue::SimulatedEmergencyReboot();
}

} // extern "C"
