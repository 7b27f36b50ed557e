#include "Bank.h"

#include "Catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>

namespace keldro {
namespace {

BankSetup InitialSetup(std::string &error)
{
    const auto path = FindBankFile();
    if (!path) {
        return catalogue::DefaultBank();
    }
    if (auto setup = LoadBankFile(*path, error)) {
        return std::move(*setup);
    }
    // A bad bank file serves no cards: the program sees an empty machine
    // rather than a crash, and the line says why, on stderr and, for a
    // program started from the desktop, in the system log.
    std::fprintf(stderr, "%s\n", error.c_str());
    syslog(LOG_USER | LOG_ERR, "%s", error.c_str());
    return {};
}

} // namespace

Bank &Bank::Instance()
{
    // Never destroyed: a thread may still be blocked in a KELDRO call when
    // the process exits, and a destroyed bank would pull its mutex and
    // cards from under it. Leaking keeps the library safe to unload then.
    static Bank *const bank = [] {
        std::string error;
        const BankSetup setup = InitialSetup(error);
        auto *created = new Bank(setup);
        created->bankFileError_ = std::move(error);
        // They serve requests on this bank, so they start once the bank
        // exists; a request that comes at once waits for this to finish.
        catalogue::StartServices(setup);
        return created;
    }();
    return *bank;
}

Bank::Bank(const BankSetup &setup)
{
    Replace(setup);
}

Bank::Access Bank::Lock()
{
    return Access(*this);
}

void Bank::Replace(const BankSetup &setup)
{
    std::vector<std::unique_ptr<Card>> cards;
    cards.reserve(setup.cards.size());
    for (const CardSetup &card : setup.cards) {
        cards.push_back(catalogue::MakeCard(card, static_cast<int32_t>(cards.size())));
    }
    cards_ = std::move(cards);
    setup_ = setup;
    bankFileError_.clear();
    reportedCardCount_ = setup.reportedCardCount;
    allowReboot_ = setup.allowReboot;
}

int32_t Bank::Access::ReportedCardCount() const
{
    return bank_.reportedCardCount_.value_or(CardCount());
}

void Bank::Access::SetReportedCardCount(std::optional<int32_t> count)
{
    bank_.reportedCardCount_ = count;
}

int32_t Bank::Access::CardCount() const
{
    return static_cast<int32_t>(bank_.cards_.size());
}

Card *Bank::Access::CardAt(int32_t index)
{
    if (index < 0 || index >= CardCount()) {
        return nullptr;
    }
    return bank_.cards_[static_cast<std::size_t>(index)].get();
}

bool Bank::Access::OnThisMachine() const
{
    return std::ranges::any_of(bank_.cards_,
                               [](const auto &card) { return card->OnThisMachine(); });
}

Card *Bank::Access::CardAtAddress(uint32_t address)
{
    for (const auto &card : bank_.cards_) {
        if (card->HoldsAddress(address)) {
            return card.get();
        }
    }
    return nullptr;
}

} // namespace keldro
