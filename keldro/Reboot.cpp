/*
 * Copies two facts from the bank under its lock, then refuses, restarts the computer or leaves the
 * request to the simulated reboot.
 */
#include "Reboot.h"

#include "Bank.h"
#include "Report.h"

#include <cerrno>
#include <cstring>
#include <sys/reboot.h>
#include <unistd.h>

namespace keldro {

std::optional<uint32_t> EmergencyRebootOfBank()
{
    bool allowed = false;
    bool onThisMachine = false;
    {
        // The inner scope frees the bank's lock before the reports, the disk flush and the
        // restart, so none of them holds up other calls.
        auto bank = Bank::Instance().Lock();
        allowed = bank.AllowsReboot();
        onThisMachine = bank.OnThisMachine();
    }
    // A bank of simulated cards never restarts the machine it runs on, whatever
    // its file says.
    if (!onThisMachine) {
        return std::nullopt;
    }
    if (!allowed) {
        ReportFault("EmergencyReboot", "refused: the bank file does not allow it (set "
                                       "allow_reboot = true to let it restart the computer)");
        return 0u;
    }
    ReportFault("EmergencyReboot", "restarting the computer now, as the bank file allows");
    // reboot() does not flush file systems itself, so unwritten data would be lost without this.
    sync();
    reboot(RB_AUTOBOOT);
    ReportFault("EmergencyReboot", std::string("the restart failed: ") + std::strerror(errno) +
                                       " (it needs root or the CAP_SYS_BOOT capability)");
    return 0u;
}

} // namespace keldro
