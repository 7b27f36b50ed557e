// The control interface of the bank and its journal.
#include "Control.h"

#include "Bank.h"

#include <memory>

namespace keldro {
namespace {

// Asked outside the bank's lock: a wait holds its card's waits the same way.
std::shared_ptr<InterruptWaits> WaitsOf(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    const Card *found = bank.CardAt(card);
    // The shared pointer is copied out before the lock goes, so the caller can use the waits even
    // if the bank is replaced meanwhile.
    return found != nullptr ? found->Waits() : nullptr;
}

} // namespace

void UseBank(const BankSetup &bank)
{
    Bank &instance = Bank::Instance();
    // The lock is a temporary that ends with this statement, so a call recorded before the next
    // line is wiped along with the old bank's.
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
    // Held until the return, since found points to a card the bank owns.
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    if (found == nullptr) {
        return false;
    }
    // Overwrites the whole set: passing only queryFails also drops an earlier reportedNameSize.
    found->SetFaults(faults);
    return true;
}

std::optional<BankSetup> ServedBankSetup(std::string &error)
{
    auto bank = Bank::Instance().Lock();
    // Asked first so that a refused file is not taken for an empty bank; on success error keeps
    // its old text.
    if (!bank.BankFileError().empty()) {
        error = bank.BankFileError();
        return std::nullopt;
    }
    return bank.Setup();
}

std::optional<double> WatchdogTimeLeft(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    return found != nullptr ? found->WatchdogTimeLeft() : std::nullopt;
}

void SetReportedCardCount(std::optional<int32_t> count)
{
    Bank::Instance().Lock().SetReportedCardCount(count);
}

bool WaitPending(int32_t card)
{
    const auto waits = WaitsOf(card);
    // A snapshot taken without the bank's lock: a wait may begin or end before the caller acts on
    // it.
    return waits != nullptr && waits->WaitPending();
}

uint64_t DeliveredInterrupts(int32_t card)
{
    const auto waits = WaitsOf(card);
    return waits != nullptr ? waits->Delivered() : 0;
}

} // namespace keldro
