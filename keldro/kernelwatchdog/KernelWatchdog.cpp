#include "KernelWatchdog.h"

#include "StartedWatchdogs.h"
#include "keldro/Report.h"
#include "keldro/SysfsText.h"
#include "keldro/SystemRoot.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keldro::kernelwatchdog {
KernelWatchdog::KernelWatchdog(const KernelWatchdogSetup &setup) : setup_(setup) {}

KernelWatchdog::~KernelWatchdog()
{
    Stop();
}

std::string KernelWatchdog::SysfsFile(const char *name) const
{
    return SystemPath("/sys/class/watchdog/" + setup_.sysfsName + "/" + name);
}

std::string KernelWatchdog::DefaultName() const
{
    const auto identity = ReadFirstLine(SysfsFile("identity"));
    return "Watchdog " + setup_.sysfsName + (identity ? " (" + *identity + ")" : "");
}

double KernelWatchdog::SetTimeout(double milliseconds)
{
    if (!std::isfinite(milliseconds) || milliseconds < 0) {
        return 0.0;
    }
    const double seconds = std::ceil(milliseconds / 1000.0);
    const int whole = seconds < 1                                 ? 1
                      : seconds > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                  : static_cast<int>(seconds);
    timeoutSeconds_ = whole;
    if (!fd_.valid()) {
        return whole * 1000.0;
    }
    int applied = whole;
    if (ioctl(fd_.get(), WDIOC_SETTIMEOUT, &applied) != 0) {
        ReportFault(setup_.device, "the driver refused a timeout of " + std::to_string(whole) +
                                       " s: " + Explain(setup_.device, errno));
        return 0.0;
    }
    appliedSeconds_ = applied;
    lastKeepalive_ = Clock::now(); // setting the timeout restarts the count
    return applied * 1000.0;
}

bool KernelWatchdog::Start()
{
    if (!setup_.acceptRestart) {
        ReportFault(setup_.device,
                    "WDGStart refused: a watchdog that runs out restarts the computer; set "
                    "accept_restart = true in its [[card]] of the bank file to accept that");
        return false;
    }
    if (!fd_.valid()) {
        const std::string path = SystemPath(setup_.device);
        fd_.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd_.valid()) {
            ReportFault(setup_.device, "cannot start the watchdog: " + Explain(path, errno));
            return false;
        }
        RememberStarted(fd_.get());
    }
    int enable = WDIOS_ENABLECARD;
    ioctl(fd_.get(), WDIOC_SETOPTIONS, &enable); // drivers that start on open may refuse it
    int applied = timeoutSeconds_.value_or(0);
    if (timeoutSeconds_ && ioctl(fd_.get(), WDIOC_SETTIMEOUT, &applied) != 0) {
        ReportFault(setup_.device, "the driver refused a timeout of " +
                                       std::to_string(*timeoutSeconds_) +
                                       " s: " + Explain(setup_.device, errno));
    }
    // What the driver runs with; failing that, what was asked for.
    appliedSeconds_ = timeoutSeconds_.value_or(appliedSeconds_);
    if (ioctl(fd_.get(), WDIOC_GETTIMEOUT, &applied) == 0) {
        appliedSeconds_ = applied;
    }
    if (timeoutSeconds_ && appliedSeconds_ != *timeoutSeconds_) {
        Note("DeviceNote", setup_.device + ": the driver applied a timeout of " +
                               std::to_string(appliedSeconds_) + " s for " +
                               std::to_string(*timeoutSeconds_) + " s");
    }
    ioctl(fd_.get(), WDIOC_KEEPALIVE, nullptr);
    lastKeepalive_ = Clock::now();
    return true;
}

bool KernelWatchdog::Pet()
{
    if (!fd_.valid()) {
        return false;
    }
    if (ioctl(fd_.get(), WDIOC_KEEPALIVE, nullptr) != 0) {
        ReportFault(setup_.device, "keepalive failed: " + Explain(setup_.device, errno));
        return false;
    }
    lastKeepalive_ = Clock::now();
    return true;
}

bool KernelWatchdog::Stop()
{
    if (!fd_.valid()) {
        return false;
    }
    // The magic close closes it.
    const int fd = fd_.release();
    ForgetStarted(fd);
    const bool magic = MagicClose(fd);
    if (!magic) {
        ReportFault(setup_.device, "the magic close failed: " + Explain(setup_.device, errno));
    }
    if (ReadFirstLine(SysfsFile("nowayout")).value_or("0") == "1") {
        ReportFault(setup_.device, "the driver was built with nowayout: it cannot be stopped "
                                   "and will restart the computer when it runs out");
    }
    return magic;
}

double KernelWatchdog::Temperature()
{
    int fahrenheit = 0;
    if (!fd_.valid()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (ioctl(fd_.get(), WDIOC_GETTEMP, &fahrenheit) != 0) {
        Note("DeviceNote", setup_.device + ": no temperature: " + Explain(setup_.device, errno));
        return std::numeric_limits<double>::quiet_NaN();
    }
    return (fahrenheit - 32) * 5.0 / 9.0;
}

uint32_t KernelWatchdog::Status()
{
    if (fd_.valid()) {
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
        return static_cast<uint32_t>(std::stoul(*text, nullptr, 0));
    } catch (const std::exception &) {
        Note("DeviceNote", setup_.device + ": unreadable status in " + path);
        return 0;
    }
}

bool KernelWatchdog::Running(Clock::time_point now)
{
    if (!fd_.valid()) {
        return false;
    }
    if (now - lastKeepalive_ < std::chrono::seconds(appliedSeconds_)) {
        return true;
    }
    // A driver that reports its time left has the last word past our count,
    // say when something else kept it alive.
    int left = 0;
    if (!timeLeftUnsupported_ && ioctl(fd_.get(), WDIOC_GETTIMELEFT, &left) != 0) {
        timeLeftUnsupported_ = true;
    }
    return !timeLeftUnsupported_ && left > 0;
}

} // namespace keldro::kernelwatchdog
