/*
 * Stops the source that raises interrupts before retiring its line.
 */
#include "CardInterrupts.h"

namespace keldro::sim {

CardInterrupts::~CardInterrupts()
{
    periodic_.Stop();
    line_->Retire();
}

} // namespace keldro::sim
