// What the bank file says about a kernel watchdog card, held by
// CardSetup::device; docs/real-cards.md has the keys.
#pragma once

#include "keldro/Control.h"

#include <string>

namespace keldro::kernelwatchdog {

struct KernelWatchdogSetup : DeviceSetup
{
    std::string device;    // "/dev/watchdogN"
    std::string sysfsName; // "watchdogN"
    bool acceptRestart = false;
    bool acceptNowayout = false; // a driver that cannot be stopped may be started
};

} // namespace keldro::kernelwatchdog
