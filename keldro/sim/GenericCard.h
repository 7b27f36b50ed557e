// A card of no special kind: plain registers and two that raise interrupts.
#pragma once

#include "SimulatedCard.h"

namespace keldro::sim {

// I/O window (32 bytes), plain but for two registers that also hold what
// was written: a write starting at 0x10 raises that many interrupts at
// once; a write starting at 0x14 sets the periodic source to that many
// interrupts per second (0 stops it).
//
// Not thread-safe on its own: the bank's lock guards every card.
class GenericCard : public SimulatedCard
{
public:
    static constexpr uint32_t kIoSize = 0x20;
    static constexpr uint32_t kRaiseRegister = 0x10;
    static constexpr uint32_t kRateRegister = 0x14;

    explicit GenericCard(const CardSetup &setup);

protected:
    void WriteRegister(Window window, uint32_t offset, Width width, uint32_t value) override;
};

} // namespace keldro::sim
