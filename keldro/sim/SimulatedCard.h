// The base of every simulated card: register windows and interrupts.
#pragma once

#include "CardInterrupts.h"
#include "RegisterFile.h"
#include "keldro/Card.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace keldro::sim {

enum class CardKind { Generic, ChangeOfState, Watchdog };

// A card's register windows. The port edition reaches only Io; the BAR
// edition reaches BAR 1, BAR 2 "Main" (the same registers as Io, so a
// behaviour at an offset works in both editions) and BAR 3.
enum class Window { Io, Bar1, Bar3 };

inline constexpr uint32_t kBar1Size = 0x100;
inline constexpr uint32_t kBar3Size = 0x1000;

// The window a BAR number stands for; nothing for numbers other than 1 to 3.
std::optional<Window> WindowOfBar(uint8_t bar);

// ReadWindow and WriteWindow keep accesses inside the window and hand the
// rest to ReadRegister / WriteRegister, which a kind overrides for
// registers that do more than hold a value.
//
// Not thread-safe on its own: the bank's lock guards every card.
class SimulatedCard : public Card
{
public:
    CardKind kind() const { return kind_; }

    uint32_t WindowSize(Window window) const;
    bool HoldsAddress(uint32_t address) override;

    uint32_t Read(Bar bar, uint32_t offset, Width width) override;
    bool Write(Bar bar, uint32_t offset, Width width, uint32_t value) override;
    // All ones of the width when the access does not fit in the window.
    uint32_t ReadWindow(Window window, uint32_t offset, Width width);
    // False, and nothing written, when the access does not fit.
    bool WriteWindow(Window window, uint32_t offset, Width width, uint32_t value);

    std::shared_ptr<InterruptWaits> Waits() const override { return interrupts_.SharedLine(); }
    // Ends the pending wait and the card's armed handling, unless the card
    // was set to refuse aborts.
    bool Abort() override;

    // Waits, latch and periodic source; thread-safe on their own.
    CardInterrupts &interrupts() { return interrupts_; }

protected:
    SimulatedCard(const CardSetup &setup, CardKind kind, uint32_t ioSize);

    // Only called for accesses that fit. The defaults hold values.
    virtual uint32_t ReadRegister(Window window, uint32_t offset, Width width);
    virtual void WriteRegister(Window window, uint32_t offset, Width width, uint32_t value);
    // AbortRequest's part beyond the wait: true if it ended something.
    virtual bool EndHandling() { return false; }

    RegisterFile &Registers(Window window);
    const RegisterFile &Registers(Window window) const;

private:
    CardKind kind_;
    RegisterFile io_;
    RegisterFile bar1_{kBar1Size};
    RegisterFile bar3_{kBar3Size};
    CardInterrupts interrupts_;
};

} // namespace keldro::sim
