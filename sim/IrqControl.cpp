// The sim:: control interface's interrupt functions.
#include "Bank.h"
#include "Control.h"
#include "CosCard.h"
#include "hw/RealCard.h"

namespace sim {
namespace {

// Runs action on the card's interrupts under the bank's lock; false for a
// bad index or a real card.
template <typename Action> bool OnCard(int32_t card, Action action)
{
    // Holding the bank's lock until action returns keeps the found card in place for as long as
    // action uses it.
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    if (found == nullptr || found->Real() != nullptr) {
        return false; // a real card's interrupts come from its device only
    }
    return action(*found);
}

// Answers a query about a card's interrupt line under the bank's lock. A bad index gives Result{},
// so false for a bool query and 0 for a count.
template <typename Result, typename Query> Result AskLine(int32_t card, Query query)
{
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    return found != nullptr ? query(found->interrupts().line()) : Result{};
}

// Hands back shared ownership of a real card's waits, so the caller can go on using them after the
// bank's lock is released here. Null for a bad index or a simulated card, which sends the callers
// on to AskLine.
std::shared_ptr<hw::UioInterrupts> RealWaits(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    return found != nullptr && found->Real() != nullptr ? found->Real()->interruptWaits() : nullptr;
}

} // namespace

bool RaiseInterrupts(int32_t card, uint32_t count)
{
    return OnCard(card, [count](Card &found) {
        found.interrupts().line().Raise(count);
        return true;
    });
}

bool SetCosInputs(int32_t card, uint32_t group, uint8_t a, uint8_t b, uint8_t c)
{
    return OnCard(card, [=](Card &found) {
        if (found.kind() != CardKind::ChangeOfState) {
            return false;
        }
        // The cast is valid only because the kind was checked just above.
        auto &cos = static_cast<CosCard &>(found);
        // Compared unsigned, so a card with two groups takes 0 and 1 and refuses 2, and the
        // conversion to int below stays in range.
        if (group >= static_cast<uint32_t>(cos.groups())) {
            return false;
        }
        cos.DriveInputs(static_cast<int>(group), a, b, c);
        return true;
    });
}

bool SetInterruptRate(int32_t card, double perSecond)
{
    return OnCard(card, [perSecond](Card &found) {
        return found.interrupts().periodic().SetRate(perSecond);
    });
}

// A bad index answers 0.0, the same as a source that is switched off.
double InterruptRate(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    return found != nullptr ? found->interrupts().periodic().Rate() : 0.0;
}

bool SetStorm(int32_t card, bool on)
{
    return OnCard(card, [on](Card &found) {
        found.interrupts().line().SetStorm(on);
        return true;
    });
}

bool InjectWaitFault(int32_t card, uint32_t errorCode)
{
    return OnCard(card, [errorCode](Card &found) {
        found.interrupts().line().InjectFault(errorCode);
        return true;
    });
}

bool SetAbortRefused(int32_t card, bool refused)
{
    return OnCard(card, [refused](Card &found) {
        found.interrupts().line().SetAbortRefused(refused);
        return true;
    });
}

// A real card answers from its own waits.
bool WaitPending(int32_t card)
{
    // RealWaits has let go of the bank's lock by the time AskLine takes it, so the two are never
    // nested.
    if (const auto real = RealWaits(card)) {
        return real->Pending();
    }
    return AskLine<bool>(card, [](const InterruptLine &line) { return line.WaitPending(); });
}

uint64_t DeliveredInterrupts(int32_t card)
{
    if (const auto real = RealWaits(card)) {
        return real->Delivered();
    }
    return AskLine<uint64_t>(card, [](const InterruptLine &line) { return line.Delivered(); });
}

// Reads the card's line object without asking RealWaits first, unlike DeliveredInterrupts.
uint64_t LatchedInterrupts(int32_t card)
{
    return AskLine<uint64_t>(card, [](const InterruptLine &line) { return line.Latched(); });
}

} // namespace sim
