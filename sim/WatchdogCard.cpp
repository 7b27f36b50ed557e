/*
 * Builds a card of kind Watchdog with a kIoSize window, adding nothing else.
 */
#include "WatchdogCard.h"

namespace sim {

WatchdogCard::WatchdogCard(const CardSpec &spec) : Card(spec, CardKind::Watchdog, kIoSize) {}

} // namespace sim
