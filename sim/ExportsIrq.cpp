// Interrupt waits and their abort.
//
// No card raises interrupts yet: a wait fails at once with EIO rather than
// block for ever, and there is never a wait to abort.
#include "Exports.h"
#include "Watchdogs.h"

#include <cerrno>

using namespace sim;

extern "C" {

uint32_t KELDRO_CALL WaitForIRQ(int32_t card)
{
    Log("WaitForIRQ", card);
    errno = EIO;
    return 0;
}

// The samples buffer is left out of the journal; groups says its size.
uint32_t KELDRO_CALL COSWaitForIRQ(int32_t card, uint32_t groups, void * /*samples*/)
{
    Log("COSWaitForIRQ", card, groups);
    errno = EIO;
    return 0;
}

uint32_t KELDRO_CALL AbortRequest(int32_t card)
{
    Log("AbortRequest", card);
    auto bank = Bank::Instance().Lock();
    return EndWatchdogHandling(bank, card) ? 1u : 0u; // armed watchdog handling ends too
}

} // extern "C"
