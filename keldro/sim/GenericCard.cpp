/*
 * Stores writes as plain values, then lets two I/O offsets also drive the interrupt line and the
 * periodic source.
 */
#include "GenericCard.h"

namespace keldro::sim {

GenericCard::GenericCard(const CardSetup &setup) : SimulatedCard(setup, CardKind::Generic, kIoSize)
{
}

void GenericCard::WriteRegister(Window window, uint32_t offset, Width width, uint32_t value)
{
    SimulatedCard::WriteRegister(window, offset, width, value);
    if (window != Window::Io) {
        return;
    }
    // Bits beyond the width must not count: a byte write of 0x1FF raises 0xFF.
    const uint32_t written = value & AllOnes(width);
    if (offset == kRaiseRegister) {
        interrupts().line().Raise(written);
    } else if (offset == kRateRegister) {
        interrupts().periodic().SetRate(written);
    }
}

} // namespace keldro::sim
