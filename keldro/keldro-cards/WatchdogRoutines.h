// The watchdog's check (armed, petted, its time left read, stopped, never
// run out) and the window's timing test (armed, three pets a second apart,
// then watched until it times out), for the watchdog command and plans.
#pragma once

#include "CardCalls.h"

#include <functional>
#include <optional>
#include <string>

namespace keldrocards {

class SignalPipe;

// The timing test's programming, the window's: a 2 s timeout and a 1 ms
// reset pulse at the card's 2.08333 MHz counter clock.
inline constexpr double kTestTimeoutMs = 2000.0;
inline constexpr double kTestResetMs = 1.0;
inline constexpr double kTestClockMHz = 2.08333;

struct WatchdogCheck
{
    bool passed = false;
    std::string failure;              // what went wrong, when not passed
    double timeoutMs = 0.0;           // as WDGSetTimeout answered
    std::optional<double> timeLeftMs; // read after the pet
};

// Arms the watchdog with the test's timeout, checks the status bit, pets
// it, reads its time left and stops it (the magic close on a kernel
// watchdog). Stopped on every path.
WatchdogCheck CheckWatchdog(const CardRef &card);

struct WatchdogTiming
{
    enum class End { TimedOut, Early, Never, Cancelled, NotStarted };
    End end = End::NotStarted;
    double timeoutMs = 0.0;  // as WDGSetTimeout answered
    double measuredMs = 0.0; // from the last pet to the status bit's fall
    std::string failure;
};

// The window's timing test, its lines handed to say as the window's log
// shows them. A signal on signals cancels it (WDGStop). Stopped on every
// path but a time-out.
WatchdogTiming TimeWatchdog(const CardRef &card, SignalPipe *signals,
                            const std::function<void(const std::string &)> &say);

// Whether the card of the bank is a kernel watchdog of this machine, whose
// time-out restarts it.
bool IsKernelWatchdog(const keldro::BankSetup &bank, const CardRef &card);

// A kernel watchdog's name in sysfs ("watchdog0"), from the bank the
// library serves; nothing for a simulated card.
std::optional<std::string> KernelWatchdogName(const CardRef &card);

} // namespace keldrocards
