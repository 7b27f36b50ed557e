// Control interface of the simulated KELDRO library, for tests and tools.
//
// Lives in libKELDRO.so beside the KELDRO functions. Corvane itself never
// uses it: the program sees the cards only through the KELDRO calls.
// Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#define KELDRO_SIM_API
#else
#define KELDRO_SIM_API __attribute__((visibility("default")))
#endif

namespace hw {
struct RealCardSetup;
}

namespace sim {

// Faults a card can be given to exercise a program's error paths.
struct CardFaults
{
    bool queryFails = false;                  // QueryCardInfo returns 0, base and id unwritten
    std::optional<uint32_t> reportedNameSize; // name size QueryCardInfo reports back
    std::optional<uint32_t> reportedStatus;   // what WDGReadStatus answers, if not the status
};

// One card of a bank as a user or test describes it. The device identifier
// decides the card's kind (see sim/README.md).
struct CardSetup
{
    std::string name;
    uint32_t deviceId = 0;
    uint32_t base = 0;
    CardFaults faults;
    // A watchdog card's temperature sensor reading, degrees Celsius; nothing
    // when the card has no sensor installed. Other kinds ignore it.
    std::optional<double> temperature = 38.5;
    // A real PCI card or kernel watchdog (docs/real-cards.md); nothing for
    // a simulated card. Name, identifier and base given above win over what
    // the card reports.
    std::shared_ptr<const hw::RealCardSetup> real = nullptr;
};

struct BankSetup
{
    std::vector<CardSetup> cards;
    std::optional<int32_t> reportedCardCount; // what GetNumCards answers, if not the card count
    // Whether the control socket for keldro-sim opens; only the bank the
    // process starts with decides (see sim/README.md).
    bool controlSocket = true;
    // Whether EmergencyReboot may restart the computer (docs/real-cards.md).
    bool allowReboot = false;
};

// One KELDRO call as the library saw it: "WDGInit", "3".
struct Call
{
    std::string function;
    std::string args; // comma-separated, decimal, as passed
    bool operator==(const Call &) const = default;
};

// A device identifier that the library gives a kind of its own; any other
// identifier is a generic card.
struct KnownDevice
{
    uint32_t deviceId = 0;
    int cosGroups = 0; // port groups of a change-of-state card, else 0
    bool watchdog = false;
};

// The bank the library serves when nothing else is asked for.
KELDRO_SIM_API BankSetup DefaultBank();

// Every identifier the library knows, in the order of its table.
KELDRO_SIM_API std::vector<KnownDevice> KnownDevices();

// Reads a bank file. On a fault returns nothing and sets error to one line
// naming the file, the line and the fault.
KELDRO_SIM_API std::optional<BankSetup> LoadBankFile(const std::string &path, std::string &error);

// The bank file the library reads when it starts: the file KELDRO_SIM_CONFIG
// names, else bank.toml in $XDG_CONFIG_HOME/keldro (~/.config/keldro), else
// /etc/keldro/bank.toml; nothing when none exists (the default bank).
KELDRO_SIM_API std::optional<std::string> FindBankFile();

// For tests of real cards: the folder that stands for "/" wherever the
// library builds a path under /sys, /dev or /etc ("/" unless set), so
// stand-in files take the place of devices.
KELDRO_SIM_API void UseSystemRoot(const std::string &root);

// Replaces the bank the KELDRO functions serve and clears the journal.
// Callers must not have KELDRO calls in flight on the old bank.
KELDRO_SIM_API void UseBank(const BankSetup &bank);

// Every KELDRO call since the bank was set up, oldest first.
KELDRO_SIM_API std::vector<Call> Journal();
KELDRO_SIM_API std::size_t CallCount(const std::string &function);
KELDRO_SIM_API void ClearJournal();

// How many of the most recent calls Journal() keeps (100000 unless set);
// CallCount stays exact regardless. Not reset by UseBank.
KELDRO_SIM_API void SetJournalCapacity(std::size_t calls);

// Changes one card's faults in the current bank. False for a bad index.
KELDRO_SIM_API bool SetCardFaults(int32_t card, const CardFaults &faults);

// What GetNumCards answers from now on; nothing means the card count.
KELDRO_SIM_API void SetReportedCardCount(std::optional<int32_t> count);

// Interrupts (see sim/README.md). Each card has one latch and at most one
// pending wait; UseBank gives every card a fresh one. Functions that take a
// card return false (or 0) for a bad index.

// Latches count interrupts on the card; waits deliver them one per wait.
KELDRO_SIM_API bool RaiseInterrupts(int32_t card, uint32_t count);
// Sets a change-of-state group's input bytes and raises one interrupt carrying all groups' bytes
// (bypasses the card's mask: this is the test bench poking the inputs). False for another kind
// of card or a group the card does not have.
KELDRO_SIM_API bool SetCosInputs(int32_t card, uint32_t group, uint8_t a, uint8_t b, uint8_t c);
// Periodic source: perSecond interrupts per second (0 stops). False for a negative or
// non-finite rate.
KELDRO_SIM_API bool SetInterruptRate(int32_t card, double perSecond);
// The periodic source's rate now; 0 when stopped, or for a bad index. Once it
// reads 0, no interrupt of an earlier rate is raised any more.
KELDRO_SIM_API double InterruptRate(int32_t card);
// Storm: every wait returns an interrupt at once, without limit, until switched off.
KELDRO_SIM_API bool SetStorm(int32_t card, bool on);
// The card's pending wait (or, if none, its next wait) fails with this last-error code.
KELDRO_SIM_API bool InjectWaitFault(int32_t card, uint32_t errorCode);
// AbortRequest on this card returns 0 and leaves a pending wait blocked.
KELDRO_SIM_API bool SetAbortRefused(int32_t card, bool refused);
// Whether a wait call is blocked in the card right now (tests wait for it with QTRY_VERIFY).
KELDRO_SIM_API bool WaitPending(int32_t card);
// Interrupts delivered to successful wait calls so far, and interrupts still latched.
KELDRO_SIM_API uint64_t DeliveredInterrupts(int32_t card);
KELDRO_SIM_API uint64_t LatchedInterrupts(int32_t card);

// The clock the simulated watchdogs run on: the host's steady clock unless
// the manual clock is in use, which stands still until AdvanceClock moves
// it; expiries it passes act at once. Not reset by UseBank.
KELDRO_SIM_API void UseManualClock(bool manual);
KELDRO_SIM_API void AdvanceClock(std::chrono::milliseconds by);

// What EmergencyReboot answers (1, "reboot under way", unless set). The
// host is never touched either way. Not reset by UseBank.
KELDRO_SIM_API void SetEmergencyRebootResult(uint32_t result);

// A watchdog card as a test bench changes it while it runs; each is false
// for a bad index or another kind of card. The temperature sensor reads
// celsius from now on (nothing: no sensor fitted). The status WDGReadStatus
// answers is status (nothing: the card's own). Expire ends a running count
// now, as its timeout would, and armed handling acts; false if not running.
KELDRO_SIM_API bool SetWatchdogTemperature(int32_t card, std::optional<double> celsius);
KELDRO_SIM_API bool SetWatchdogStatus(int32_t card, std::optional<uint32_t> status);
KELDRO_SIM_API bool ExpireWatchdog(int32_t card);

} // namespace sim
