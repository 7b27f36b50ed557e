// Everything in which the port edition and the BAR edition differ.
#pragma once

#include "KELDRO.h"

#include <QString>

#include <cstdint>

class TMainForm;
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

} // namespace edition
