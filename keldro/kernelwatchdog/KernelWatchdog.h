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
    // Closes the device with the magic close if it runs, which stops it
    // unless its driver has nowayout.
    ~KernelWatchdog();
    KernelWatchdog(const KernelWatchdog &) = delete;
    KernelWatchdog &operator=(const KernelWatchdog &) = delete;

    const std::string &device() const { return setup_.device; }
    // "Watchdog watchdogN (identity)", the identity from sysfs if there is one.
    std::string DefaultName() const;

    // Whole seconds, rounded up, at least 1; applied at once to a running
    // watchdog, else at Start. Answers the milliseconds applied (or to be
    // applied), 0 for a duration that is not a finite non-negative number
    // or that the running watchdog's driver refuses.
    double SetTimeout(double milliseconds);
    // Opens (arms) the device, applies the timeout and pets it. Refused
    // unless the bank file accepts that a run-out restarts the computer,
    // and for a driver with nowayout unless it accepts that too. Fails, and
    // stops the watchdog again, when the driver refuses the timeout.
    bool Start();
    bool Pet();
    // The magic close: writes 'V', then closes. False if it was not
    // running, and for a driver with nowayout, which it would not stop:
    // that one stays open, so it can still be petted.
    bool Stop();

    // Degrees Celsius from the driver's Fahrenheit; NaN without a sensor
    // or before Start.
    double Temperature();
    // The driver's status flags: WDIOC_GETSTATUS once started, else sysfs.
    uint32_t Status();
    // 1 from Start until the timeout has run out since the last keepalive:
    // past the library's count, while the driver reports time left, or
    // where it does not, until 1.024 times the timeout (its own clock may
    // be that much slower); for a driver that gives no timeout, while it
    // reports time left, or without that until Stop.
    bool Running(Clock::time_point now);
    // Milliseconds until it runs out, 0 when not started: the driver's
    // whole seconds where it reports them, else the library's count since
    // the last keepalive; nothing when neither can tell.
    std::optional<double> TimeLeftMs(Clock::time_point now);

private:
    std::string SysfsFile(const char *name) const;
    // The driver's nowayout from sysfs; a file that cannot be read counts
    // as nowayout.
    bool Nowayout() const;
    bool Open();
    // Whether the device is open and still ours: the exit handlers close it
    // on a signal, and the program may go on after its own handler.
    bool Held();
    // Applies the timeout asked for at Start; false, with why, when the
    // driver refuses it.
    bool ApplyTimeout(std::string &refusal);
    // The timeout the driver runs with, if it tells.
    std::optional<int> DriverTimeout() const;
    // Why the driver refused a timeout, from WDIOC_SETTIMEOUT's errno.
    std::string Refusal(int seconds, int error) const;
    std::optional<int> TimeLeft();
    // Hands the descriptor to the magic close.
    bool Close();

    KernelWatchdogSetup setup_;
    Descriptor fd_;
    int slot_ = -1; // in the started list, while fd_ is open
    bool nowayout_ = false;
    std::optional<int> timeoutSeconds_; // as asked for; the driver's own until then
    int appliedSeconds_ = 0;            // 0: the driver gives none
    Clock::time_point lastKeepalive_{};
    bool timeLeftUnsupported_ = false;
};

} // namespace keldro::kernelwatchdog
