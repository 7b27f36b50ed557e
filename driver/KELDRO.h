// The KELDRO driver library's functions, as both editions of Corvane see them.
//
// The same header serves the vendor's Windows library (stdcall on 32-bit
// Windows) and our simulated library on Linux. The two flavours of the
// library differ only in the character type of card names: UTF-16 for the
// port edition, 8-bit for the BAR edition. KELDRO_BAR_EDITION picks one.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define KELDRO_CALL __stdcall
#else
#define KELDRO_CALL
#endif

#if defined(_WIN32)
#define KELDRO_API __declspec(dllimport)
#else
#define KELDRO_API __attribute__((visibility("default")))
#endif

#if defined(KELDRO_BAR_EDITION)
using KeldroChar = char;
#else
using KeldroChar = char16_t;
#endif

extern "C" {

// Both editions.
KELDRO_API int32_t KELDRO_CALL GetNumCards(void);
KELDRO_API uint32_t KELDRO_CALL QueryCardInfo(int32_t card, uint32_t *deviceId, uint32_t *base,
                                              uint32_t *nameSize, KeldroChar *name);
// Block the calling thread until the card's next interrupt; 0 with the thread's
// last-error code set when the request ends otherwise.
KELDRO_API uint32_t KELDRO_CALL WaitForIRQ(int32_t card);
KELDRO_API uint32_t KELDRO_CALL COSWaitForIRQ(int32_t card, uint32_t groups, void *samples);
KELDRO_API uint32_t KELDRO_CALL AbortRequest(int32_t card);
KELDRO_API uint32_t KELDRO_CALL WDGInit(int32_t card);
KELDRO_API uint32_t KELDRO_CALL WDGHandleIRQ(int32_t card, uint32_t action);
KELDRO_API double KELDRO_CALL WDGSetTimeout(int32_t card, double milliseconds, double clockMHz);
KELDRO_API double KELDRO_CALL WDGSetResetDuration(int32_t card, double milliseconds,
                                                  double clockMHz);
KELDRO_API uint32_t KELDRO_CALL WDGStart(int32_t card);
KELDRO_API uint32_t KELDRO_CALL WDGPet(int32_t card);
KELDRO_API uint32_t KELDRO_CALL WDGStop(int32_t card);
KELDRO_API double KELDRO_CALL WDGReadTemp(int32_t card);
KELDRO_API uint32_t KELDRO_CALL WDGReadStatus(int32_t card);
KELDRO_API uint32_t KELDRO_CALL EmergencyReboot(void);
KELDRO_API uint16_t KELDRO_CALL RelInPortB(int32_t card, uint32_t offset);

// Each edition declares only the functions it calls, so it imports exactly
// those; the library itself (KELDRO_DECLARE_ALL) defines both sets.
#if !defined(KELDRO_BAR_EDITION) || defined(KELDRO_DECLARE_ALL)
// Port edition.
KELDRO_API uint16_t KELDRO_CALL RelInPort(int32_t card, uint32_t offset);
KELDRO_API uint32_t KELDRO_CALL RelInPortL(int32_t card, uint32_t offset);
KELDRO_API uint32_t KELDRO_CALL RelOutPortB(int32_t card, uint32_t offset, uint32_t value);
KELDRO_API uint32_t KELDRO_CALL RelOutPort(int32_t card, uint32_t offset, uint32_t value);
KELDRO_API uint32_t KELDRO_CALL RelOutPortL(int32_t card, uint32_t offset, uint32_t value);
KELDRO_API uint16_t KELDRO_CALL InPortB(uint32_t address);
#endif

#if defined(KELDRO_BAR_EDITION) || defined(KELDRO_DECLARE_ALL)

// BAR edition. bar is 1 to 3.
KELDRO_API uint8_t KELDRO_CALL InBAR8(int32_t card, uint8_t bar, uint32_t offset);
KELDRO_API uint16_t KELDRO_CALL InBAR16(int32_t card, uint8_t bar, uint32_t offset);
KELDRO_API uint32_t KELDRO_CALL InBAR32(int32_t card, uint8_t bar, uint32_t offset);
KELDRO_API uint32_t KELDRO_CALL OutBAR8(int32_t card, uint8_t bar, uint32_t offset, uint32_t value);
KELDRO_API uint32_t KELDRO_CALL OutBAR16(int32_t card, uint8_t bar, uint32_t offset,
                                         uint32_t value);
KELDRO_API uint32_t KELDRO_CALL OutBAR32(int32_t card, uint8_t bar, uint32_t offset,
                                         uint32_t value);
#endif

} // extern "C"
