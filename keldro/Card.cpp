/*
 * Supplies the base behaviour of a card: a query answered from the setup values, and watchdog
 * calls that do nothing until a subclass overrides them.
 */
#include "Card.h"

#include <limits>

namespace keldro {

uint32_t AllOnes(Width width)
{
    switch (width) {
    case Width::Byte:
        return 0xFFu;
    case Width::Word:
        return 0xFFFFu;
    // Long shares the final return, which also gives the function a result for a value outside the
    // enumerators.
    case Width::Long:
        break;
    }
    return 0xFFFF'FFFFu;
}

Card::Card(const CardSetup &setup)
    : name_(setup.name), deviceId_(setup.deviceId), base_(setup.base), faults_(setup.faults)
{
}

std::optional<CardInfo> Card::Query()
{
    return CardInfo{deviceId_, base_, name_};
}

uint32_t Card::WatchdogInit()
{
    return 0;
}

uint32_t Card::WatchdogHandleIrq(uint32_t)
{
    return 0;
}

double Card::WatchdogSetTimeout(double, double)
{
    return 0.0;
}

double Card::WatchdogSetResetDuration(double, double)
{
    return 0.0;
}

uint32_t Card::WatchdogStart()
{
    return 0;
}

uint32_t Card::WatchdogPet()
{
    return 0;
}

uint32_t Card::WatchdogStop()
{
    return 0;
}

double Card::WatchdogTemperature()
{
    // 0.0 would pass for a real reading; NaN does not, but it needs std::isnan, since it compares
    // unequal even to itself.
    return std::numeric_limits<double>::quiet_NaN();
}

uint32_t Card::WatchdogStatus()
{
    return 0;
}

} // namespace keldro
