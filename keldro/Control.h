// Control interface of libKELDRO.so, for tests and tools: the bank, its
// bank file and the journal of KELDRO calls. The simulated cards' own
// controls are in keldro/sim/Control.h.
//
// Lives in libKELDRO.so beside the KELDRO functions. Corvane itself never
// uses it: the program sees the cards only through the KELDRO calls.
// Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#define KELDRO_API
#else
#define KELDRO_API __attribute__((visibility("default")))
#endif

namespace keldro {

// Faults a card can be given to exercise a program's error paths.
struct CardFaults
{
    bool queryFails = false;                  // QueryCardInfo returns 0, base and id unwritten
    std::optional<uint32_t> reportedNameSize; // name size QueryCardInfo reports back
    std::optional<uint32_t> reportedStatus;   // a simulated watchdog's WDGReadStatus answer
};

// What a bank file says of a device of this machine that serves a card
// (docs/real-cards.md). Each kind of device extends it with its own keys.
struct DeviceSetup
{
    virtual ~DeviceSetup() = default;

    // Which of the card's common keys the bank file gave; the rest the card
    // learns from the device when first used.
    bool nameGiven = false;
    bool deviceIdGiven = false;
    bool baseGiven = false;
    uint32_t line = 0; // of its [[card]] in the bank file, for faults found later
    // The device as its kind names it ("PCI device 0000:00:04.0"), the same
    // however the bank file spelled it: no two cards of a bank may share it.
    std::string identity;
    // The size of the I/O range that starts at the card's base, where the
    // bank file alone tells it; nothing where only the device can.
    std::optional<uint32_t> ioSize;
};

// One card of a bank as a user or test describes it. For a simulated card
// the device identifier decides its kind (see keldro/sim/README.md).
struct CardSetup
{
    std::string name;
    uint32_t deviceId = 0;
    uint32_t base = 0;
    CardFaults faults;
    // A simulated watchdog card's temperature sensor reading, degrees
    // Celsius; nothing when the card has no sensor installed. Other cards
    // ignore it.
    std::optional<double> temperature = 38.5;
    // The device of this machine that serves the card; nothing for a
    // simulated card. Name, identifier and base given above win over what
    // the device reports.
    std::shared_ptr<const DeviceSetup> device = nullptr;
};

struct BankSetup
{
    std::vector<CardSetup> cards;
    std::optional<int32_t> reportedCardCount; // what GetNumCards answers, if not the card count
    // Whether the control socket for keldro-sim opens; only the bank the
    // process starts with decides (see keldro/sim/README.md).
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

// Reads a bank file. On a fault returns nothing and sets error to one line
// naming the file, the line and the fault.
KELDRO_API std::optional<BankSetup> LoadBankFile(const std::string &path, std::string &error);
// The same for text a caller read from path itself (through
// OpenCheckingPath), with the reason the walk gave not to trust the path.
KELDRO_API std::optional<BankSetup> LoadBankText(std::string_view text, const std::string &path,
                                                 const std::optional<std::string> &untrusted,
                                                 std::string &error);

// The bank file the library reads when it starts: the file KELDRO_BANK (or
// its earlier name KELDRO_SIM_CONFIG) names, else bank.toml in
// $XDG_CONFIG_HOME/keldro (~/.config/keldro), else /etc/keldro/bank.toml;
// nothing when none exists (the default bank). A bank this user cannot
// reach (behind a folder they may not search, or a link to nothing) is
// found all the same, for LoadBankFile to refuse with its reason.
KELDRO_API std::optional<std::string> FindBankFile();

// The bank the KELDRO functions serve, as it was set up: from the bank file
// the library read when it started, or the last UseBank. The file is not
// read again, so a tool that asks what a card is gets the card it drives.
// Nothing, with the library's reason in error, when it refused its bank
// file and serves no cards.
KELDRO_API std::optional<BankSetup> ServedBankSetup(std::string &error);

// For tests of real cards: the folder that stands for "/" wherever the
// library builds a path under /sys, /dev or /etc ("/" unless set), so
// stand-in files take the place of devices.
KELDRO_API void UseSystemRoot(const std::string &root);

// Replaces the bank the KELDRO functions serve and clears the journal.
// Callers must not have KELDRO calls in flight on the old bank.
KELDRO_API void UseBank(const BankSetup &bank);

// Every KELDRO call since the bank was set up, oldest first.
KELDRO_API std::vector<Call> Journal();
KELDRO_API std::size_t CallCount(const std::string &function);
KELDRO_API void ClearJournal();

// How many of the most recent calls Journal() keeps (100000 unless set);
// CallCount stays exact regardless. Not reset by UseBank.
KELDRO_API void SetJournalCapacity(std::size_t calls);

// Changes one card's faults in the current bank. False for a bad index.
KELDRO_API bool SetCardFaults(int32_t card, const CardFaults &faults);

// What GetNumCards answers from now on; nothing means the card count.
KELDRO_API void SetReportedCardCount(std::optional<int32_t> count);

// Whether a wait call is blocked in the card right now (tests wait for it
// with QTRY_VERIFY), and the interrupts delivered to successful wait calls
// so far; false and 0 for a bad index.
KELDRO_API bool WaitPending(int32_t card);
KELDRO_API uint64_t DeliveredInterrupts(int32_t card);

// For tools: the milliseconds a started watchdog card has left before it
// runs out (0 when not running), as the card tells it: a simulated card to
// the millisecond, a kernel watchdog in the driver's whole seconds where it
// reports them, else from the library's own count since the last
// keepalive. Nothing for a bad index, a card that is no watchdog, or one
// that cannot tell. Not recorded in the journal.
KELDRO_API std::optional<double> WatchdogTimeLeft(int32_t card);

} // namespace keldro
