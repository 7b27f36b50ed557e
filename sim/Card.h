// One simulated card: identity, faults and register windows.
#pragma once

#include "CardInterrupts.h"
#include "Control.h"
#include "RegisterFile.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hw {
class RealCard;
}

namespace sim {

// Real: a real device (hw/RealCard.h), whatever kind its identifier says.
enum class CardKind { Generic, ChangeOfState, Watchdog, Real };

// A card's register windows. The port edition reaches only Io; the BAR
// edition reaches BAR 1, BAR 2 "Main" (the same registers as Io, so a
// behaviour at an offset works in both editions) and BAR 3.
enum class Window { Io, Bar1, Bar3 };

inline constexpr uint32_t kBar1Size = 0x100;
inline constexpr uint32_t kBar3Size = 0x1000;

// The window a BAR number stands for; nothing for numbers other than 1 to 3.
std::optional<Window> WindowOfBar(uint8_t bar);

// Base of every kind. Read and Write keep accesses inside the window and
// hand the rest to ReadRegister / WriteRegister, which a kind overrides for
// registers that do more than hold a value.
//
// Not thread-safe on its own: the bank's lock guards every card.
class Card
{
public:
    virtual ~Card() = default;
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    const std::string &name() const { return name_; }
    uint32_t deviceId() const { return deviceId_; }
    uint32_t base() const { return base_; }
    CardKind kind() const { return kind_; }
    const CardFaults &faults() const { return faults_; }
    void SetFaults(const CardFaults &faults) { faults_ = faults; }

    uint32_t WindowSize(Window window) const;
    // Whether an absolute I/O address lies in this card's I/O window.
    virtual bool HoldsAddress(uint32_t address);

    // The real device behind the card; the KELDRO calls route to it.
    virtual hw::RealCard *Real() { return nullptr; }

    // All ones of the width when the access does not fit in the window.
    uint32_t Read(Window window, uint32_t offset, Width width);
    // False, and nothing written, when the access does not fit.
    bool Write(Window window, uint32_t offset, Width width, uint32_t value);

    // Waits, latch and periodic source; thread-safe on their own.
    CardInterrupts &interrupts() { return interrupts_; }

protected:
    Card(const CardSetup &setup, CardKind kind, uint32_t ioSize);

    // Only called for accesses that fit. The defaults hold values.
    virtual uint32_t ReadRegister(Window window, uint32_t offset, Width width);
    virtual void WriteRegister(Window window, uint32_t offset, Width width, uint32_t value);

    RegisterFile &Registers(Window window);
    const RegisterFile &Registers(Window window) const;

private:
    std::string name_;
    uint32_t deviceId_;
    uint32_t base_;
    CardKind kind_;
    CardFaults faults_;
    RegisterFile io_;
    RegisterFile bar1_{kBar1Size};
    RegisterFile bar3_{kBar3Size};
    CardInterrupts interrupts_;
};

} // namespace sim
