/*
 * Decides from the bank's cards and its setting whether to restart the computer: nothing is
 * returned when no card is real, and 0 when the restart is refused or fails.
 */
#include "Reboot.h"

#include "Report.h"
#include "sim/Bank.h"

#include <cerrno>
#include <cstring>
#include <sys/reboot.h>
#include <unistd.h>

namespace hw {

std::optional<uint32_t> EmergencyRebootOfBank()
{
    bool allowed = false;
    bool anyReal = false;
    {
        // The lock lives only in this block, so reporting, sync and reboot run with the bank free
        // for other threads.
        auto bank = sim::Bank::Instance().Lock();
        allowed = bank.AllowsReboot();
        for (int32_t card = 0; card < bank.CardCount(); ++card) {
            anyReal = anyReal || bank.CardAt(card)->Real() != nullptr;
        }
    }
    // A bank of simulated cards never restarts the machine it runs on, whatever
    // its file says.
    if (!anyReal) {
        return std::nullopt;
    }
    if (!allowed) {
        ReportFault("EmergencyReboot", "refused: the bank file does not allow it (set "
                                       "allow_reboot = true to let it restart the computer)");
        return 0u;
    }
    ReportFault("EmergencyReboot", "restarting the computer now, as the bank file allows");
    // reboot() does not flush cached file data itself; without this, recent writes could be lost.
    sync();
    reboot(RB_AUTOBOOT);
    ReportFault("EmergencyReboot", std::string("the restart failed: ") + std::strerror(errno) +
                                       " (it needs root or the CAP_SYS_BOOT capability)");
    return 0u;
}

} // namespace hw
