// The driver's side of the watchdog cards: handling armed across the bank,
// its report at expiry, and the simulated emergency reboot.
#pragma once

#include "Clock.h"
#include "keldro/Bank.h"

#include <cstdint>

namespace keldro::sim {

class WatchdogCard;

// The watchdog card at an index with any expiry up to now applied and
// reported, so a call sees the card as it stands; nothing for another kind
// or a bad index.
WatchdogCard *SettledWatchdog(Bank::Access &bank, int32_t card, SimTime now);

// Call after arming, starting or petting: makes sure armed handling acts at
// the moment of expiry even if no call into the card comes first.
void WatchHandling(const WatchdogCard &card);

// The driver's interrupt handler acting on an expiry of the card at an
// index: nothing is done to the host, the action is only recorded and told
// on stderr.
void ReportHandling(int32_t card, uint32_t action);

// What EmergencyReboot answers.
uint32_t EmergencyRebootResult();

} // namespace keldro::sim
