// Watchdog functions and EmergencyReboot.
//
// The watchdog model is not in yet: apart from WDGInit, which tells a
// watchdog card from others, every call answers 0 and changes nothing.
#include "Exports.h"

using namespace sim;

extern "C" {

uint32_t KELDRO_CALL WDGInit(int32_t card)
{
    Log("WDGInit", card);
    const Card *found = Bank::Instance().Lock().CardAt(card);
    return found != nullptr && found->kind() == CardKind::Watchdog ? 1 : 0;
}

uint32_t KELDRO_CALL WDGHandleIRQ(int32_t card, uint32_t action)
{
    Log("WDGHandleIRQ", card, action);
    return 0;
}

double KELDRO_CALL WDGSetTimeout(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetTimeout", card, milliseconds, clockMHz);
    return 0.0;
}

double KELDRO_CALL WDGSetResetDuration(int32_t card, double milliseconds, double clockMHz)
{
    Log("WDGSetResetDuration", card, milliseconds, clockMHz);
    return 0.0;
}

uint32_t KELDRO_CALL WDGStart(int32_t card)
{
    Log("WDGStart", card);
    return 0;
}

uint32_t KELDRO_CALL WDGPet(int32_t card)
{
    Log("WDGPet", card);
    return 0;
}

uint32_t KELDRO_CALL WDGStop(int32_t card)
{
    Log("WDGStop", card);
    return 0;
}

double KELDRO_CALL WDGReadTemp(int32_t card)
{
    Log("WDGReadTemp", card);
    return 0.0;
}

uint32_t KELDRO_CALL WDGReadStatus(int32_t card)
{
    Log("WDGReadStatus", card);
    return 0;
}

// A simulation never reboots the machine it runs on: the call is only
// recorded, so a test can see the program asked for it.
uint32_t KELDRO_CALL EmergencyReboot(void)
{
    Log("EmergencyReboot");
    return 0;
}

} // extern "C"
