/*
 * Builds a card of kind Generic with a kIoSize window, adding nothing else.
 */
#include "GenericCard.h"

namespace sim {

GenericCard::GenericCard(const CardSpec &spec) : Card(spec, CardKind::Generic, kIoSize) {}

} // namespace sim
