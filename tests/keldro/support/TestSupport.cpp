/*
 * Gives the suites a known starting state and short ways to build cards, banks and faults.
 */
#include "TestSupport.h"

#include <keldro/sim/Control.h>
#include <utility>

namespace keldrotest {

void ResetLibrary()
{
    keldro::SetJournalCapacity(100'000);
    keldro::UseBank(keldro::sim::DefaultBank());
}

keldro::CardSetup MakeCard(std::string name, uint32_t deviceId, uint32_t base)
{
    // Fields not set here keep the defaults of CardSetup.
    keldro::CardSetup card;
    card.name = std::move(name);
    card.deviceId = deviceId;
    card.base = base;
    return card;
}

keldro::BankSetup MakeBank(std::vector<keldro::CardSetup> cards,
                           std::optional<int32_t> reportedCardCount)
{
    keldro::BankSetup bank;
    bank.cards = std::move(cards);
    // Passed on without comparison to cards.size(), so a bank of two cards can carry a count of 5.
    bank.reportedCardCount = reportedCardCount;
    return bank;
}

keldro::CardFaults FailingQuery()
{
    keldro::CardFaults faults;
    faults.queryFails = true;
    return faults;
}

} // namespace keldrotest
