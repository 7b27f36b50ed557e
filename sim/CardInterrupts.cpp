/*
 * Ends a card's interrupts, stopping the periodic source before retiring the line.
 */
#include "CardInterrupts.h"

namespace sim {

CardInterrupts::~CardInterrupts()
{
    periodic_.Stop();
    line_->Retire();
}

} // namespace sim
