// Control interface of the simulated KELDRO library, for tests and tools.
//
// Lives in libKELDRO.so beside the KELDRO functions. Corvane itself never
// uses it: the program sees the cards only through the KELDRO calls.
// Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#define KELDRO_SIM_API
#else
#define KELDRO_SIM_API __attribute__((visibility("default")))
#endif

namespace sim {

// Faults a card can be given to exercise a program's error paths.
struct CardFaults
{
    bool queryFails = false;                  // QueryCardInfo returns 0, base and id unwritten
    std::optional<uint32_t> reportedNameSize; // name size QueryCardInfo reports back
};

// One card of a bank as a user or test describes it. The device identifier
// decides the card's kind (see sim/README.md).
struct CardSpec
{
    std::string name;
    uint32_t deviceId = 0;
    uint32_t base = 0;
    CardFaults faults;
};

struct BankSpec
{
    std::vector<CardSpec> cards;
    std::optional<int32_t> reportedCardCount; // what GetNumCards answers, if not the card count
};

// One KELDRO call as the library saw it: "WDGInit", "3".
struct Call
{
    std::string function;
    std::string args; // comma-separated, decimal, as passed
    bool operator==(const Call &) const = default;
};

// The bank the library serves when nothing else is asked for.
KELDRO_SIM_API BankSpec DefaultBank();

// Reads a bank file. On a fault returns nothing and sets error to one line
// naming the file, the line and the fault.
KELDRO_SIM_API std::optional<BankSpec> LoadBankFile(const std::string &path, std::string &error);

// Replaces the bank the KELDRO functions serve and clears the journal.
// Callers must not have KELDRO calls in flight on the old bank.
KELDRO_SIM_API void UseBank(const BankSpec &bank);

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

} // namespace sim
