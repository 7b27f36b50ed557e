// The sim:: control interface, apart from the bank file reader.
#include "Control.h"

#include "Bank.h"

#include <utility>

namespace sim {

namespace {

CardSetup MakeSetup(std::string name, uint32_t deviceId, uint32_t base)
{
    // Faults, temperature and real keep their defaults: no faults, a 38.5 degree sensor reading
    // and a simulated card.
    CardSetup card;
    card.name = std::move(name);
    card.deviceId = deviceId;
    card.base = base;
    return card;
}

} // namespace

BankSetup DefaultBank()
{
    // One card of every kind; the change-of-state cards span the group counts.
    BankSetup bank;
    // The identifiers, not the names, decide the kinds. 0x4A10, 0x4A20 and 0x4A39 are catalogued
    // with 1, 2 and 5 groups and 0x3F80 as a watchdog; 0x1B40 is not listed, so it becomes a
    // generic card. Bases must leave room for the windows: the 5-group card fills 0x340 to 0x37F,
    // right below the next base.
    bank.cards = {
        MakeSetup("Sim COS Input, 1 group", 0x4A10, 0x2C0),
        MakeSetup("Sim COS Input, 2 groups", 0x4A20, 0x300),
        MakeSetup("Sim COS Input, 5 groups", 0x4A39, 0x340),
        MakeSetup("Sim Watchdog Timer", 0x3F80, 0x2A0),
        MakeSetup("Sim Relay Output", 0x1B40, 0x380),
    };
    return bank;
}

void UseBank(const BankSetup &bank)
{
    Bank &instance = Bank::Instance();
    // The guard is a temporary that ends with this statement, so the bank's lock is free again
    // before the journal is cleared.
    instance.Lock().Replace(bank);
    instance.journal().Clear();
}

std::vector<Call> Journal()
{
    return Bank::Instance().journal().Calls();
}

std::size_t CallCount(const std::string &function)
{
    return Bank::Instance().journal().Count(function);
}

void ClearJournal()
{
    Bank::Instance().journal().Clear();
}

void SetJournalCapacity(std::size_t calls)
{
    Bank::Instance().journal().SetCapacity(calls);
}

bool SetCardFaults(int32_t card, const CardFaults &faults)
{
    // Held until the function returns, because the bank's lock guards the card that found points
    // to.
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    if (found == nullptr) {
        return false;
    }
    found->SetFaults(faults);
    return true;
}

void SetReportedCardCount(std::optional<int32_t> count)
{
    Bank::Instance().Lock().SetReportedCardCount(count);
}

} // namespace sim
