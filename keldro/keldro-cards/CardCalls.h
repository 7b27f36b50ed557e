// The cards as the window sees them, through the library's KELDRO
// functions: finding a card by number or name, register access in either
// edition's sense, the window's number texts, and faults the library
// recorded while a command ran.
#pragma once

#include "Files.h"

#include <chrono>
#include <cstdint>
#include <keldro/Control.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldrocards {

// A card of the bank, as GetNumCards and QueryCardInfo tell it.
struct CardRef
{
    int32_t index = 0;
    uint32_t deviceId = 0;
    uint32_t base = 0;
    std::string name;     // UTF-8
    bool queried = false; // false: QueryCardInfo failed for it
};

// Every card the bank reports, in the window's order.
std::vector<CardRef> ListCards();

// A card named by its number in the window's list or by its name; throws
// CouldNotRun when the bank has no such card.
CardRef FindCard(std::string_view text);

// The bank the library serves, as it loaded it (the file the default lookup
// found, KELDRO_BANK, the XDG and /etc places, else the simulated default
// bank, or a plan's bank), never the file read a second time, which may
// have changed since. Throws CouldNotRun for a file the library refused.
keldro::BankSetup ServedBank();

// The device of this machine that serves a card of the bank, as the
// library names it ("PCI device 0000:00:04.0", "watchdog watchdog0");
// empty for a simulated card.
std::string DeviceIdentity(const keldro::BankSetup &bank, int32_t card);

// A hexadecimal number as the window takes it: one or more hex digits, at
// most 8 after leading zeros, with an optional 0x prefix here.
std::optional<uint32_t> ParseHex(std::string_view text);

// As the window shows a register: upper case, zero-padded to the digits of
// the width (2, 4 or 8).
std::string RegisterText(uint32_t value, unsigned widthBits);

// Where a register access goes: the port registers, or a BAR numbered 1 to
// 3 in the BAR edition's sense. Both editions' functions are in the
// library, so one tool serves both.
struct RegisterAccess
{
    std::optional<uint8_t> bar;
    unsigned widthBits = 32; // 8, 16 or 32

    // The KELDRO function a read or write of this access calls: "RelInPortL".
    std::string Function(bool write) const;
};

uint32_t ReadRegister(int32_t card, const RegisterAccess &access, uint32_t offset);
// True when the write reached a register.
bool WriteRegister(int32_t card, const RegisterAccess &access, uint32_t offset, uint32_t value);

// The value a write of the width carries.
uint32_t Limited(uint32_t value, unsigned widthBits);

// The card's kind by its device identifier, from the library's table.
int CosGroups(uint32_t deviceId);
bool IsWatchdog(uint32_t deviceId);

// The watchdog's status bit 0 as the window's timing test reads it.
bool WatchdogRunning(const CardRef &card);

// Faults of real devices that the library records in its journal
// ("DeviceFault") from the moment this is made.
class FaultWatch
{
public:
    FaultWatch();
    // The faults recorded since, oldest first.
    std::vector<std::string> Faults() const;
    // Throws CouldNotRun with the first fault, if any: the card is
    // missing, refused or busy.
    void ThrowIfAny(const CardRef &card) const;

private:
    std::size_t before_;
};

// Writes the library's journal to a file when it goes: every KELDRO call
// of the run, "Function(args)" a line, whichever way the command ends.
// The file is opened at once (OutputFile's rules), so a refusal comes
// before any call. Empty path: nothing.
class JournalKeeper
{
public:
    explicit JournalKeeper(std::string path) : file_(std::move(path)) {}
    ~JournalKeeper();
    JournalKeeper(const JournalKeeper &) = delete;
    JournalKeeper &operator=(const JournalKeeper &) = delete;

private:
    OutputFile file_;
};

// "2026-12-15T23:59:01.123Z": UTC, to the millisecond.
std::string IsoTime(std::chrono::system_clock::time_point when);

} // namespace keldrocards
