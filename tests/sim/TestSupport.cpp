/*
 * Puts the simulator back to its default bank and builds the setup values that tests hand to it.
 */
#include "TestSupport.h"

#include <utility>

namespace simtest {

void ResetLibrary()
{
    sim::SetJournalCapacity(100'000);
    sim::UseBank(sim::DefaultBank());
}

sim::CardSetup MakeCard(std::string name, uint32_t deviceId, uint32_t base)
{
    sim::CardSetup card;
    card.name = std::move(name);
    card.deviceId = deviceId;
    card.base = base;
    return card;
}

sim::BankSetup MakeBank(std::vector<sim::CardSetup> cards, std::optional<int32_t> reportedCardCount)
{
    sim::BankSetup bank;
    bank.cards = std::move(cards);
    // Independent of the cards above: nothing checks that the two agree, and an empty optional
    // stays empty.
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
