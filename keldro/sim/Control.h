// Control interface of the simulated cards in libKELDRO.so, for tests and
// tools (keldro-sim among them). Every function is thread-safe.
#pragma once

#include "keldro/Control.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace keldro::sim {

// A device identifier that the simulated cards give a kind of their own;
// any other identifier is a generic card.
struct KnownDevice
{
    uint32_t deviceId = 0;
    int cosGroups = 0; // port groups of a change-of-state card, else 0
    bool watchdog = false;
};

// The bank the library serves when nothing else is asked for.
KELDRO_API BankSetup DefaultBank();

// Every identifier the simulated cards know, in the order of their table.
KELDRO_API std::vector<KnownDevice> KnownDevices();

// Interrupts (see keldro/sim/README.md). Each card has one latch and at most
// one pending wait; UseBank gives every card a fresh one. Functions that
// take a card return false (or 0) for a bad index or a card that is not
// simulated: a real card's interrupts come from its device only.

// Latches count interrupts on the card; waits deliver them one per wait.
KELDRO_API bool RaiseInterrupts(int32_t card, uint32_t count);
// Sets a change-of-state group's input bytes and raises one interrupt carrying all groups' bytes
// (bypasses the card's mask: this is the test bench poking the inputs). False for another kind
// of card or a group the card does not have.
KELDRO_API bool SetCosInputs(int32_t card, uint32_t group, uint8_t a, uint8_t b, uint8_t c);
// Periodic source: perSecond interrupts per second (0 stops). False for a negative or
// non-finite rate.
KELDRO_API bool SetInterruptRate(int32_t card, double perSecond);
// The periodic source's rate now; 0 when stopped, or for a bad index. Once it
// reads 0, no interrupt of an earlier rate is raised any more.
KELDRO_API double InterruptRate(int32_t card);
// Storm: every wait returns an interrupt at once, without limit, until switched off.
KELDRO_API bool SetStorm(int32_t card, bool on);
// The card's pending wait (or, if none, its next wait) fails with this last-error code.
KELDRO_API bool InjectWaitFault(int32_t card, uint32_t errorCode);
// AbortRequest on this card returns 0 and leaves a pending wait blocked.
KELDRO_API bool SetAbortRefused(int32_t card, bool refused);
// Interrupts still latched.
KELDRO_API uint64_t LatchedInterrupts(int32_t card);

// The clock the simulated watchdogs run on: the host's steady clock unless
// the manual clock is in use, which stands still until AdvanceClock moves
// it; expiries it passes act at once. Not reset by UseBank.
KELDRO_API void UseManualClock(bool manual);
KELDRO_API void AdvanceClock(std::chrono::milliseconds by);

// What EmergencyReboot answers (1, "reboot under way", unless set). The
// host is never touched either way. Not reset by UseBank.
KELDRO_API void SetEmergencyRebootResult(uint32_t result);

// A watchdog card as a test bench changes it while it runs; each is false
// for a bad index or another kind of card. The temperature sensor reads
// celsius from now on (nothing: no sensor fitted). The status WDGReadStatus
// answers is status (nothing: the card's own). Expire ends a running count
// now, as its timeout would, and armed handling acts; false if not running.
KELDRO_API bool SetWatchdogTemperature(int32_t card, std::optional<double> celsius);
KELDRO_API bool SetWatchdogStatus(int32_t card, std::optional<uint32_t> status);
KELDRO_API bool ExpireWatchdog(int32_t card);

} // namespace keldro::sim
