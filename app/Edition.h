// Everything in which the port edition and the BAR edition differ.
#pragma once

#include "KELDRO.h"

#include <QString>
#include <cstdint>

class TMainForm;
enum class RegisterWidth : uint8_t;
namespace Ui {
class TMainForm;
}

namespace edition {

#if defined(KELDRO_BAR_EDITION)
inline constexpr bool Bar = true;
#else
inline constexpr bool Bar = false;
#endif

// Client area of the main window when it opens.
inline constexpr int ClientWidth = 592;
inline constexpr int ClientHeight = Bar ? 436 : 404;

// A card name as QueryCardInfo leaves it: UTF-16 in the port edition, the
// system's 8-bit character set in the BAR edition.
QString CardName(const KeldroChar *name, qsizetype length);

// The BAR edition's register group holds the BAR selector above the offset;
// adds it to the designed form. Nothing in the port edition.
void AddBarSelector(TMainForm &form, Ui::TMainForm &ui);

// The register panel's driver calls, by width. Port edition: RelInPort* /
// RelOutPort* relative to the card's I/O base; it has no BARs and ignores
// bar. BAR edition: InBAR* / OutBAR* within BAR bar (1 to 3). A read returns
// what the driver returned, zero-extended; a write's result is not examined.
uint32_t ReadRegister(int32_t card, uint8_t bar, RegisterWidth width, uint32_t offset);
void WriteRegister(int32_t card, uint8_t bar, RegisterWidth width, uint32_t offset, uint32_t value);

// Bit 0 of a watchdog card's register at offset 4: 1 while its watchdog
// runs and has not timed out. Port edition: InPortB at the absolute address
// base + 4; BAR edition: RelInPortB at offset 4 of the card.
uint32_t WatchdogStatusBit(int32_t card, uint32_t base);

} // namespace edition
