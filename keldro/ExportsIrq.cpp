// Interrupt waits and their abort.
//
// A wait blocks in its card's waits without the bank's lock, holding them
// alive, so aborts, raises and other cards' calls go on meanwhile. The
// last-error code is set last, after every lock and reference is released,
// so nothing can overwrite it before the caller reads it.
#include "Exports.h"

#include <cerrno>
#include <cstring>
#include <memory>

using namespace keldro;

namespace {

// groups: the change-of-state port groups whose inputs the caller wants
// with the interrupt.
WaitResult WaitOn(int32_t card, uint32_t groups)
{
    const std::shared_ptr<InterruptWaits> waits = OnCard(
        card, std::shared_ptr<InterruptWaits>(), [](const Card &found) { return found.Waits(); });
    return waits != nullptr ? waits->Wait(groups) : WaitResult::Failed(ENODEV);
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
// whatever else the card has pending (a simulated watchdog's armed
// handling) both end.
uint32_t KELDRO_CALL AbortRequest(int32_t card)
{
    Log("AbortRequest", card);
    return OnCard(card, 0u, [](Card &found) { return found.Abort() ? 1u : 0u; });
}

} // extern "C"
