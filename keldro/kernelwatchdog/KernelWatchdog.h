// A kernel watchdog through /dev/watchdogN and /sys/class/watchdog/watchdogN.
// Opening the device arms it, so only Start opens it; before that, status
// comes from sysfs. Not thread-safe: the bank's lock guards it.
#pragma once

#include "KernelWatchdogSetup.h"
#include "keldro/Descriptor.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace keldro::kernelwatchdog {

class KernelWatchdog
{
public:
    using Clock = std::chrono::steady_clock;

    explicit KernelWatchdog(const KernelWatchdogSetup &setup);
    // Stops the watchdog with the magic close if it runs.
    ~KernelWatchdog();
    KernelWatchdog(const KernelWatchdog &) = delete;
    KernelWatchdog &operator=(const KernelWatchdog &) = delete;

    const std::string &device() const { return setup_.device; }
    // "Watchdog watchdogN (identity)", the identity from sysfs if there is one.
    std::string DefaultName() const;

    // Whole seconds, rounded up, at least 1; applied at once to a running
    // watchdog, else at Start. Answers the milliseconds applied (or to be
    // applied), 0 for a duration that is not a finite non-negative number.
    double SetTimeout(double milliseconds);
    // Opens (arms) the device, applies the timeout and pets it. Refused
    // unless the bank file accepts that a run-out restarts the computer.
    bool Start();
    bool Pet();
    // The magic close: writes 'V', then closes. False if it was not running.
    bool Stop();

    // Degrees Celsius from the driver's Fahrenheit; NaN without a sensor
    // or before Start.
    double Temperature();
    // The driver's status flags: WDIOC_GETSTATUS once started, else sysfs.
    uint32_t Status();
    // 1 from Start until the timeout has run out since the last keepalive.
    bool Running(Clock::time_point now);

private:
    std::string SysfsFile(const char *name) const;

    KernelWatchdogSetup setup_;
    Descriptor fd_;
    std::optional<int> timeoutSeconds_; // as asked for; the driver's own until then
    int appliedSeconds_ = 0;
    Clock::time_point lastKeepalive_{};
    bool timeLeftUnsupported_ = false;
};

} // namespace keldro::kernelwatchdog
