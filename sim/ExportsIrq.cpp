// Interrupt waits and their abort.
//
// A wait blocks on its card's interrupt line (InterruptLine.h) without the
// bank's lock, holding the line alive, so aborts, raises and other cards'
// calls go on meanwhile. The last-error code is set last, after every lock
// and reference is released, so nothing can overwrite it before the caller
// reads it.
#include "Exports.h"
#include "Watchdogs.h"
#include "hw/RealCard.h"

#include <cerrno>
#include <cstring>
#include <memory>

using namespace sim;

namespace {

// groups: the change-of-state port groups whose inputs a real card reads
// at the interrupt.
WaitResult WaitOn(int32_t card, uint32_t groups)
{
    std::shared_ptr<InterruptLine> line;
    std::shared_ptr<hw::UioInterrupts> real;
    {
        auto bank = Bank::Instance().Lock();
        Card *found = bank.CardAt(card);
        if (found == nullptr) {
            return WaitResult::Failed(ENODEV);
        }
        if (found->Real() != nullptr) {
            real = found->Real()->interruptWaits();
        } else {
            line = found->interrupts().SharedLine();
        }
    }
    return real != nullptr ? real->Wait(groups) : line->Wait();
}

uint32_t Fail(uint32_t error)
{
    errno = static_cast<int>(error);
    return 0;
}

} // namespace

extern "C" {

uint32_t KELDRO_CALL WaitForIRQ(int32_t card)
{
    Log("WaitForIRQ", card);
    const WaitResult result = WaitOn(card, 0);
    return result.interrupted ? 1u : Fail(result.error);
}

// The samples buffer is left out of the journal; groups says its size.
uint32_t KELDRO_CALL COSWaitForIRQ(int32_t card, uint32_t groups, void *samples)
{
    Log("COSWaitForIRQ", card, groups);
    if (groups > static_cast<uint32_t>(kMaxCosGroups) || (groups > 0 && samples == nullptr)) {
        return Fail(EINVAL);
    }
    const WaitResult result = WaitOn(card, groups);
    if (!result.interrupted) {
        return Fail(result.error);
    }
    if (groups > 0) { // samples may be null for none
        std::memcpy(samples, result.inputs.data(), 3 * std::size_t{groups});
    }
    return 1;
}

// A refused abort changes nothing at all; otherwise the pending wait and
// any armed watchdog handling both end.
uint32_t KELDRO_CALL AbortRequest(int32_t card)
{
    Log("AbortRequest", card);
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    if (found == nullptr) {
        return 0;
    }
    // A real card has only its wait to end: the kernel's watchdogs have no
    // interrupt handling to disarm.
    if (found->Real() != nullptr) {
        return found->Real()->interruptWaits()->Abort() ? 1u : 0u;
    }
    const auto wait = found->interrupts().line().Abort();
    if (wait == InterruptLine::AbortResult::Refused) {
        return 0;
    }
    const bool watchdog = EndWatchdogHandling(bank, card);
    return wait == InterruptLine::AbortResult::Aborted || watchdog ? 1u : 0u;
}

} // extern "C"
