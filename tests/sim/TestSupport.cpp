#include "TestSupport.h"

#include <utility>

namespace simtest {

void ResetLibrary()
{
    sim::SetJournalCapacity(100'000);
    sim::UseBank(sim::DefaultBank());
}

sim::CardSpec MakeCard(std::string name, uint32_t deviceId, uint32_t base)
{
    sim::CardSpec card;
    card.name = std::move(name);
    card.deviceId = deviceId;
    card.base = base;
    return card;
}

sim::BankSpec MakeBank(std::vector<sim::CardSpec> cards, std::optional<int32_t> reportedCardCount)
{
    sim::BankSpec bank;
    bank.cards = std::move(cards);
    bank.reportedCardCount = reportedCardCount;
    return bank;
}

sim::CardFaults FailingQuery()
{
    sim::CardFaults faults;
    faults.queryFails = true;
    return faults;
}

} // namespace simtest
