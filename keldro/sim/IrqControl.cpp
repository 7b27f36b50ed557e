// The simulated cards' interrupt controls.
#include "Control.h"
#include "CosCard.h"
#include "keldro/Bank.h"

namespace keldro::sim {
namespace {

// The simulated card at an index; nothing for a bad index or a real card,
// whose interrupts come from its device only.
SimulatedCard *SimulatedAt(Bank::Access &bank, int32_t card)
{
    // The cast gives null both for a null pointer and for a card of another class, so callers need
    // only one check.
    return dynamic_cast<SimulatedCard *>(bank.CardAt(card));
}

// Runs action on the card under the bank's lock; false where SimulatedAt
// finds nothing.
template <typename Action> bool OnCard(int32_t card, Action action)
{
    // The lock lives in this variable until the function returns, so it covers the whole action
    // and the card found stays guarded while in use.
    auto bank = Bank::Instance().Lock();
    SimulatedCard *found = SimulatedAt(bank, card);
    return found != nullptr && action(*found);
}

} // namespace

bool RaiseInterrupts(int32_t card, uint32_t count)
{
    return OnCard(card, [count](SimulatedCard &found) {
        found.interrupts().line().Raise(count);
        return true;
    });
}

bool SetCosInputs(int32_t card, uint32_t group, uint8_t a, uint8_t b, uint8_t c)
{
    return OnCard(card, [=](SimulatedCard &found) {
        auto *cos = dynamic_cast<CosCard *>(&found);
        // Compared as unsigned before the cast to int below, so 0xFFFFFFFF is turned away here
        // instead of becoming group -1. This check is what meets DriveInputs' precondition.
        if (cos == nullptr || group >= static_cast<uint32_t>(cos->groups())) {
            return false;
        }
        cos->DriveInputs(static_cast<int>(group), a, b, c);
        return true;
    });
}

bool SetInterruptRate(int32_t card, double perSecond)
{
    return OnCard(card, [perSecond](SimulatedCard &found) {
        // Passes on SetRate's own verdict, so false can mean a negative or non-finite rate as well
        // as no simulated card.
        return found.interrupts().periodic().SetRate(perSecond);
    });
}

double InterruptRate(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    SimulatedCard *found = SimulatedAt(bank, card);
    // 0.0 stands both for a stopped source and for no simulated card at this index.
    return found != nullptr ? found->interrupts().periodic().Rate() : 0.0;
}

bool SetStorm(int32_t card, bool on)
{
    return OnCard(card, [on](SimulatedCard &found) {
        found.interrupts().line().SetStorm(on);
        return true;
    });
}

bool InjectWaitFault(int32_t card, uint32_t errorCode)
{
    return OnCard(card, [errorCode](SimulatedCard &found) {
        found.interrupts().line().InjectFault(errorCode);
        return true;
    });
}

bool SetAbortRefused(int32_t card, bool refused)
{
    return OnCard(card, [refused](SimulatedCard &found) {
        // Stays in force until set back to false; meanwhile SimulatedCard::Abort returns false and
        // changes nothing.
        found.interrupts().line().SetAbortRefused(refused);
        return true;
    });
}

uint64_t LatchedInterrupts(int32_t card)
{
    auto bank = Bank::Instance().Lock();
    SimulatedCard *found = SimulatedAt(bank, card);
    // Read under the bank's lock and then the line's, the order InterruptLine asks for. 0 also
    // stands for no simulated card.
    return found != nullptr ? found->interrupts().line().Latched() : 0;
}

} // namespace keldro::sim
