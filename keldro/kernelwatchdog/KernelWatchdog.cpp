#include "KernelWatchdog.h"

#include "StartedWatchdogs.h"
#include "keldro/Report.h"
#include "keldro/SysfsText.h"
#include "keldro/SystemRoot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace keldro::kernelwatchdog {
namespace {

// A device runs out on its own clock, which may be slower than the timeout
// says: the i6300esb counts ticks of 2^15 PCI clocks (about 1 ms), 1.024
// times the timeout at worst. The status bit falls past that, so that a
// timing test never reports a time-out that has not happened.
constexpr double kDriverClockMargin = 1.024;

std::string Seconds(int seconds)
{
    return std::to_string(seconds) + " s";
}

} // namespace

// Opens nothing: a watchdog that is only configured must not start to count.
KernelWatchdog::KernelWatchdog(const KernelWatchdogSetup &setup) : setup_(setup) {}

// Closes a watchdog that is still held, which stops it unless the driver has nowayout. In that
// case the fault is reported first, as the restart to come would otherwise have no explanation.
KernelWatchdog::~KernelWatchdog()
{
    if (!Held()) {
        return;
    }
    // Kept open, it could be petted by no one; closed, a program may open
    // it again.
    if (nowayout_ || Nowayout()) {
        ReportFault(setup_.device, "the watchdog's bank was replaced, but its driver has nowayout: "
                                   "it runs on and restarts the computer when its timeout runs "
                                   "out, unless a program starts it again");
    }
    Close();
}

std::string KernelWatchdog::SysfsFile(const char *name) const
{
    return SystemPath("/sys/class/watchdog/" + setup_.sysfsName + "/" + name);
}

// With an identity of "Software Watchdog" this gives "Watchdog watchdog0 (Software Watchdog)";
// without a readable one the brackets are left out.
std::string KernelWatchdog::DefaultName() const
{
    const auto identity = ReadFirstLine(SysfsFile("identity"));
    return "Watchdog " + setup_.sysfsName + (identity ? " (" + *identity + ")" : "");
}

// A file that cannot be read gives an empty optional, which differs from "0" and so counts as
// nowayout: in doubt, the watchdog is taken as one that cannot be stopped.
bool KernelWatchdog::Nowayout() const
{
    return ReadFirstLine(SysfsFile("nowayout")) != "0";
}

// The error comes in as an argument because the reads and the ioctl made here can overwrite errno.
// The descriptor must be open, since the driver is asked for its own timeout.
std::string KernelWatchdog::Refusal(int seconds, int error) const
{
    std::string text = "the driver refused a timeout of " + Seconds(seconds) + ": " +
                       Explain(setup_.device, error);
    if (error == EINVAL) {
        // The driver's limits are named only when both can be read, as in "it takes 1 to 65535 s".
        const auto low = ReadFirstLine(SysfsFile("min_timeout"));
        const auto high = ReadFirstLine(SysfsFile("max_timeout"));
        text += low && high ? " (it takes " + *low + " to " + *high + " s)"
                            : " (outside the timeouts it takes)";
    } else if (error == EOPNOTSUPP || error == ENOTTY) {
        text += " (it cannot change its timeout)";
    }
    if (const auto own = DriverTimeout()) {
        text += "; it runs with its own timeout of " + Seconds(*own);
    }
    return text;
}

// Before the start this only remembers the timeout, for ApplyTimeout to use; on a running watchdog
// it takes effect at once. Either way the answer is the timeout in milliseconds, and 0 means
// refused.
double KernelWatchdog::SetTimeout(double milliseconds)
{
    if (!std::isfinite(milliseconds) || milliseconds < 0) {
        return 0.0;
    }
    // The kernel counts whole seconds, and rounding up never gives less time than asked: 1500 ms
    // becomes 2 s and is answered as 2000. A request of 0 becomes 1 s.
    const double seconds = std::ceil(milliseconds / 1000.0);
    // Limited while still a double, because converting one too large for an int is undefined.
    const int whole = seconds < 1                                 ? 1
                      : seconds > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                  : static_cast<int>(seconds);
    // No driver has seen the value yet, so the answer is the rounded request; Start may still be
    // refused it or get another one.
    if (!Held()) {
        timeoutSeconds_ = whole;
        return whole * 1000.0;
    }
    // The ioctl writes the timeout the driver really set back into this variable.
    int applied = whole;
    if (ioctl(fd_.get(), WDIOC_SETTIMEOUT, &applied) != 0) {
        // It runs on with the timeout it had, which a later Start applies again.
        ReportFault(setup_.device, Refusal(whole, errno));
        return 0.0;
    }
    // The request and the driver's answer are kept apart: a later Start asks for the first again,
    // while Running and TimeLeftMs count with the second.
    timeoutSeconds_ = whole;
    appliedSeconds_ = applied;
    lastKeepalive_ = Clock::now(); // setting the timeout restarts the count
    return applied * 1000.0;
}

bool KernelWatchdog::Open()
{
    const std::string path = SystemPath(setup_.device);
    const StartedOpen started = OpenStarted(path);
    if (started.fd < 0 && !started.refusal.empty()) {
        ReportFault(setup_.device, "cannot start the watchdog: " + started.refusal);
        return false;
    }
    if (started.fd < 0 && started.error == 0) {
        ReportFault(setup_.device, "cannot start the watchdog: the program holds as many "
                                   "started watchdogs as the library can stop when it ends");
        return false;
    }
    if (started.fd < 0) {
        const int error = started.error;
        std::string text = "cannot start the watchdog: " + Explain(path, error);
        if (error == EBUSY) {
            // The kernel lets one program at a time hold a watchdog open;
            // /dev/watchdog is watchdog0 under another name.
            const std::string nodes = setup_.sysfsName == "watchdog0"
                                          ? "/dev/watchdog /dev/watchdog0"
                                          : "/dev/" + setup_.sysfsName;
            text += " (another program holds the watchdog open, such as a watchdog daemon or "
                    "systemd with RuntimeWatchdogSec set; 'fuser -v " +
                    nodes + "' or 'lsof " + nodes + "' names it)";
        }
        ReportFault(setup_.device, text);
        return false;
    }
    fd_.reset(started.fd);
    slot_ = started.slot;
    return true;
}

// Tells whether this object still has the watchdog open, and tidies up if an exit handler closed
// it meanwhile. That is reported once, since the released descriptor makes the next call skip the
// block.
bool KernelWatchdog::Held()
{
    if (fd_.valid() && ClosedByHandlers(slot_)) {
        fd_.release(); // closed already: its number may be another file's by now
        ForgetClosed(slot_);
        slot_ = -1;
        ReportFault(setup_.device,
                    std::string("the watchdog was closed with the magic close as the program was "
                                "told to end, which ") +
                        (nowayout_ ? "cannot stop it: its driver has nowayout" : "stopped it"));
    }
    return fd_.valid();
}

// A timeout of 0 or less counts as no answer, so callers can use any value they get as a real
// limit.
std::optional<int> KernelWatchdog::DriverTimeout() const
{
    int seconds = 0;
    if (ioctl(fd_.get(), WDIOC_GETTIMEOUT, &seconds) != 0 || seconds <= 0) {
        return std::nullopt;
    }
    return seconds;
}

// Brings the driver and appliedSeconds_ into step during Start. A refusal is handed back, not
// reported, because its consequence depends on nowayout, which Start knows how to word.
bool KernelWatchdog::ApplyTimeout(std::string &refusal)
{
    if (!timeoutSeconds_) {
        const auto own = DriverTimeout();
        // 0 stands for an unknown timeout; Running and TimeLeftMs test for it before they count
        // with it.
        appliedSeconds_ = own.value_or(0);
        if (!own) {
            Note("DeviceNote", setup_.device + ": the driver gives no timeout: the status bit "
                                               "reads 1 while it reports time left, else from "
                                               "WDGStart to WDGStop");
        }
        return true;
    }
    // A copy, since the ioctl overwrites its argument and the request must survive for the next
    // Start.
    int applied = *timeoutSeconds_;
    if (ioctl(fd_.get(), WDIOC_SETTIMEOUT, &applied) != 0) {
        refusal = Refusal(*timeoutSeconds_, errno);
        return false;
    }
    appliedSeconds_ = applied; // the kernel answers the timeout it set
    // Drivers may round to steps of their own; the count follows the applied value, and the note
    // tells the user why it differs.
    if (appliedSeconds_ != *timeoutSeconds_) {
        Note("DeviceNote", setup_.device + ": the driver applied a timeout of " +
                               Seconds(appliedSeconds_) + " for " + Seconds(*timeoutSeconds_));
    }
    return true;
}

// Checks both consents before it opens anything, since the open already starts the timer. On a
// watchdog already held it skips the open, applies the remembered timeout again and pets it.
bool KernelWatchdog::Start()
{
    // Asked on each start, even of a watchdog already held.
    if (!setup_.acceptRestart) {
        ReportFault(setup_.device,
                    "WDGStart refused: a watchdog that runs out restarts the computer; set "
                    "accept_restart = true in its [[card]] of the bank file to accept that");
        return false;
    }
    if (!Held()) {
        // Opening starts it, and nothing stops a driver with nowayout after
        // that: asked before opening.
        const std::string path = SysfsFile("nowayout");
        const auto nowayout = ReadFirstLine(path);
        // Kept for later, so that Stop, the destructor and Held's report know it even if the file
        // can no longer be read.
        nowayout_ = nowayout != "0";
        if (nowayout_ && !setup_.acceptNowayout) {
            ReportFault(setup_.device,
                        "WDGStart refused: the driver has nowayout (" + path +
                            (nowayout ? " reads " + *nowayout : " cannot be read, which counts") +
                            "): once started, the watchdog cannot be stopped, by WDGStop or "
                            "when the program ends, and restarts the computer unless petted "
                            "for ever; set accept_nowayout = true in its [[card]] of the bank "
                            "file to accept that");
            return false;
        }
        if (!Open()) {
            return false;
        }
    }
    // The result is not looked at, because a driver that started on open is running whether or not
    // it takes this call.
    int enable = WDIOS_ENABLECARD;
    ioctl(fd_.get(), WDIOC_SETOPTIONS, &enable); // drivers that start on open may refuse it
    lastKeepalive_ = Clock::now();               // opening pets it
    std::string refusal;
    if (!ApplyTimeout(refusal)) {
        // With nowayout the descriptor stays open after the failure, so WDGPet still works
        // although Start answers false.
        if (nowayout_) {
            // Closed, it would run out with no one left to pet it.
            appliedSeconds_ = DriverTimeout().value_or(0);
            ReportFault(setup_.device, "WDGStart failed: " + refusal +
                                           ". The driver has nowayout: the watchdog runs on and "
                                           "cannot be stopped; WDGPet keeps it from restarting "
                                           "the computer");
        } else {
            // Here the magic close can still stop it, so a failed start need not leave a timer
            // running with nobody petting it.
            Close();
            ReportFault(setup_.device,
                        "WDGStart failed: " + refusal + "; the watchdog was stopped");
        }
        return false;
    }
    // The full timeout should count from the end of the start, not from the open some calls
    // earlier.
    ioctl(fd_.get(), WDIOC_KEEPALIVE, nullptr);
    lastKeepalive_ = Clock::now();
    return true;
}

// Fails on a watchdog that is not held and on a keepalive the driver refuses.
bool KernelWatchdog::Pet()
{
    if (!Held()) {
        return false;
    }
    if (ioctl(fd_.get(), WDIOC_KEEPALIVE, nullptr) != 0) {
        ReportFault(setup_.device, "keepalive failed: " + Explain(setup_.device, errno));
        return false;
    }
    // Moved only after the driver took the keepalive; after a failed one the count goes on from
    // the last that worked.
    lastKeepalive_ = Clock::now();
    return true;
}

// Needs a held watchdog. There are three outcomes: no value when an exit handler closed it first,
// false when the close failed, true when it was stopped.
bool KernelWatchdog::Close()
{
    // Given up before the list closes it, or the descriptor would be closed a second time, when
    // its number may already belong to another file.
    fd_.release(); // the list's to close
    // The slot is cleared in the same step, so it cannot be used again once the list has dropped
    // the entry.
    const auto stopped = StopStarted(std::exchange(slot_, -1));
    if (!stopped) {
        return false; // the exit handlers were quicker
    }
    if (!*stopped) {
        ReportFault(setup_.device, "the magic close failed: " + Explain(setup_.device, errno));
        return false;
    }
    return true;
}

// False when nothing is held, when nowayout forbids the stop or when the close fails. After a
// nowayout refusal the watchdog is still held and can be petted.
bool KernelWatchdog::Stop()
{
    if (!Held()) {
        return false;
    }
    // The magic close would not stop it, and once closed it could no longer
    // be petted: it stays open. nowayout can be set through sysfs since the
    // start, never cleared.
    if (nowayout_ || Nowayout()) {
        ReportFault(setup_.device,
                    "WDGStop refused: the driver has nowayout, so the watchdog cannot be "
                    "stopped: it runs on and restarts the computer unless WDGPet keeps it "
                    "alive, after the program ends too (the magic close at exit cannot stop it "
                    "either)");
        return false;
    }
    return Close();
}

// NaN stands for no reading, because 0 would pass for a real temperature.
double KernelWatchdog::Temperature()
{
    int fahrenheit = 0;
    if (!Held()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (ioctl(fd_.get(), WDIOC_GETTEMP, &fahrenheit) != 0) {
        Note("DeviceNote", setup_.device + ": no temperature: " + Explain(setup_.device, errno));
        return std::numeric_limits<double>::quiet_NaN();
    }
    // The kernel's interface gives Fahrenheit: 212 becomes 100, and 100 becomes about 37.8. The
    // 5.0 keeps the division from dropping the fraction.
    return (fahrenheit - 32) * 5.0 / 9.0;
}

// A held watchdog is asked through its descriptor. Otherwise the sysfs file is read, since opening
// the node just to look would start the timer. Any failure gives 0 and a note, so only the note
// tells it from a status with no flags set.
uint32_t KernelWatchdog::Status()
{
    if (Held()) {
        int flags = 0;
        if (ioctl(fd_.get(), WDIOC_GETSTATUS, &flags) == 0) {
            return static_cast<uint32_t>(flags);
        }
        Note("DeviceNote", setup_.device + ": no status: " + Explain(setup_.device, errno));
        return 0;
    }
    const std::string path = SysfsFile("status");
    const auto text = ReadFirstLine(path);
    if (!text) {
        Note("DeviceNote",
             setup_.device + ": no status before WDGStart: " + path + " cannot be read");
        return 0;
    }
    try {
        // Base 0 goes by the prefix, so "0x8000" and "32768" both give 32768. Text that is no
        // number throws and is caught below.
        return static_cast<uint32_t>(std::stoul(*text, nullptr, 0));
    } catch (const std::exception &) {
        Note("DeviceNote", setup_.device + ": unreadable status in " + path);
        return 0;
    }
}

// Needs an open descriptor. After one failed call the driver is not asked again for the life of
// this object, and callers fall back on their own count.
std::optional<int> KernelWatchdog::TimeLeft()
{
    int left = 0;
    if (timeLeftUnsupported_ || ioctl(fd_.get(), WDIOC_GETTIMELEFT, &left) != 0) {
        timeLeftUnsupported_ = true;
        return std::nullopt;
    }
    return left;
}

// Takes the best source there is: 0 when not held, then the driver's own figure, then the count
// since the last keepalive, and no value when the timeout is unknown too.
std::optional<double> KernelWatchdog::TimeLeftMs(Clock::time_point now)
{
    if (!Held()) {
        return 0.0;
    }
    if (const auto left = TimeLeft()) {
        return *left * 1000.0;
    }
    if (appliedSeconds_ > 0) {
        const std::chrono::duration<double, std::milli> since = now - lastKeepalive_;
        // With 10 s applied and 4 s since the keepalive, 6000 ms are left; after 12 s the result
        // is 0, not negative.
        return std::max(0.0, appliedSeconds_ * 1000.0 - since.count());
    }
    return std::nullopt;
}

bool KernelWatchdog::Running(Clock::time_point now)
{
    if (!Held()) {
        return false;
    }
    const std::chrono::duration<double> since = now - lastKeepalive_;
    if (appliedSeconds_ > 0 && since.count() < appliedSeconds_) {
        return true;
    }
    // A driver that reports its time left has the last word past our count,
    // say when something else kept it alive, and the only word when it
    // gives no timeout.
    if (const auto left = TimeLeft()) {
        return *left > 0;
    }
    if (appliedSeconds_ > 0) {
        return since.count() < appliedSeconds_ * kDriverClockMargin;
    }
    // No timeout and no time left: it runs until stopped, as far as anyone
    // can tell.
    return appliedSeconds_ == 0;
}

} // namespace keldro::kernelwatchdog
