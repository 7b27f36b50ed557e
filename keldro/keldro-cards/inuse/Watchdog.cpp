// A kernel watchdog of the function that runs: whatever pets it (systemd's
// RuntimeWatchdogSec, a watchdog daemon) loses the machine's hang
// protection when its driver goes, and with nowayout the machine restarts.
// One held open is the open-node module's.
#include "Holders.h"

namespace keldrocards::inuse {

void Watchdog(const Machine &, const PciDevice &device, Uses &uses)
{
    for (const std::string &name : Entries("/sys/class/watchdog")) {
        const std::string folder = "/sys/class/watchdog/" + name;
        if (!Below(folder, device) || Line(folder + "/state") != "active") {
            continue;
        }
        const bool nowayout = Line(folder + "/nowayout") == "1";
        uses.push_back({"its watchdog " + name +
                            " is active: unbinding its driver ends the machine's hang protection" +
                            (nowayout ? ", and with nowayout the machine restarts" : ""),
                        "stop what runs it (RuntimeWatchdogSec=0 in /etc/systemd/system.conf, "
                        "then systemctl daemon-reexec; or stop the watchdog daemon)"});
    }
}

} // namespace keldrocards::inuse
