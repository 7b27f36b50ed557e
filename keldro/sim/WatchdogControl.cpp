// The simulated watchdog cards' controls.
#include "Clock.h"
#include "Control.h"
#include "WatchdogCard.h"
#include "Watchdogs.h"
#include "keldro/Bank.h"

namespace keldro::sim {

bool SetWatchdogTemperature(int32_t card, std::optional<double> celsius)
{
    auto bank = Bank::Instance().Lock();
    // Settling first applies an expiry that is already due before the change. The bank's lock is
    // held until return.
    WatchdogCard *watchdog = SettledWatchdog(bank, card, Now());
    if (watchdog == nullptr) {
        return false;
    }
    watchdog->SetTemperature(celsius);
    return true;
}

bool SetWatchdogStatus(int32_t card, std::optional<uint32_t> status)
{
    auto bank = Bank::Instance().Lock();
    WatchdogCard *watchdog = SettledWatchdog(bank, card, Now());
    if (watchdog == nullptr) {
        return false;
    }
    // The faults are copied, changed in one field and set again, so the card's other faults stay
    // as they were. An empty status gives the card its own answer back.
    CardFaults faults = watchdog->faults();
    faults.reportedStatus = status;
    watchdog->SetFaults(faults);
    return true;
}

bool ExpireWatchdog(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    // The same time is used throughout: ExpireNow moves the deadline to now, and Settle counts a
    // deadline equal to now as expired.
    const SimTime now = Now();
    WatchdogCard *watchdog = SettledWatchdog(bank, card, now);
    if (watchdog == nullptr || !watchdog->ExpireNow(now)) {
        return false;
    }
    SettledWatchdog(bank, card, now); // applies the expiry and reports handling
    return true;
}

} // namespace keldro::sim
