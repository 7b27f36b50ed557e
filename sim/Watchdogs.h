// The driver's side of the watchdog cards: handling armed across the bank,
// its report at expiry, and the simulated emergency reboot.
#pragma once

#include "Bank.h"
#include "Clock.h"

#include <cstdint>

namespace sim {

class WatchdogCard;

// The watchdog card at an index with any expiry up to now applied and
// reported, so a call sees the card as it stands; nothing for another kind
// or a bad index.
WatchdogCard *SettledWatchdog(Bank::Access &bank, int32_t card, SimTime now);

// Call after arming, starting or petting: makes sure armed handling acts at
// the moment of expiry even if no call into the card comes first.
void WatchHandling(const WatchdogCard &card);

// AbortRequest's part for watchdog cards: disarms armed handling. True if
// there was handling to end.
bool EndWatchdogHandling(Bank::Access &bank, int32_t card);

// What EmergencyReboot answers.
uint32_t EmergencyRebootResult();

} // namespace sim
