// The card interface the KELDRO functions call, whatever serves the card:
// a simulated card (keldro/sim), a PCI device (keldro/pci) or a kernel
// watchdog (keldro/kernelwatchdog). The catalogue builds them.
//
// Not thread-safe on its own: the bank's lock guards every call, except a
// wait, which blocks in Waits() without it.
#pragma once

#include "Control.h"
#include "InterruptWaits.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keldro {

// Access widths of the KELDRO register functions, in bytes.
enum class Width : uint8_t { Byte = 1, Word = 2, Long = 4 };

// What a read returns where nothing answers: every bit of the access set.
uint32_t AllOnes(Width width);

// Where a register access goes: the port edition's I/O registers (no BAR),
// or the BAR edition's BAR as the caller passed it, 0 and numbers above 3
// included.
using Bar = std::optional<uint8_t>;
inline constexpr Bar kPorts = std::nullopt;

// What QueryCardInfo answers.
struct CardInfo
{
    uint32_t deviceId = 0;
    uint32_t base = 0;
    std::string name;
};

class Card
{
public:
    virtual ~Card() = default;
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    // As the bank file or test set the card up.
    const std::string &name() const { return name_; }
    uint32_t deviceId() const { return deviceId_; }
    uint32_t base() const { return base_; }
    const CardFaults &faults() const { return faults_; }
    void SetFaults(const CardFaults &faults) { faults_ = faults; }

    // Identity, name and base as the card reports them; nothing, with the
    // reason reported, when its device cannot tell.
    virtual std::optional<CardInfo> Query();
    // Whether an absolute I/O address lies in the card's I/O registers.
    virtual bool HoldsAddress(uint32_t address) = 0;

    // All ones of the width for an access that reaches no register; false,
    // and nothing written, for a write that reaches none.
    virtual uint32_t Read(Bar bar, uint32_t offset, Width width) = 0;
    virtual bool Write(Bar bar, uint32_t offset, Width width, uint32_t value) = 0;

    // The card's waits, for a wait call to hold while it blocks.
    virtual std::shared_ptr<InterruptWaits> Waits() const = 0;
    // AbortRequest: ends the pending wait and whatever else the card has
    // pending; false when the card refuses or has nothing to end.
    virtual bool Abort() = 0;

    // The watchdog functions. A card that is no watchdog answers 0 (the
    // temperature NaN) and changes nothing.
    virtual uint32_t WatchdogInit();
    virtual uint32_t WatchdogHandleIrq(uint32_t action);
    // Both answer the milliseconds the card achieves at the clock given.
    virtual double WatchdogSetTimeout(double milliseconds, double clockMHz);
    virtual double WatchdogSetResetDuration(double milliseconds, double clockMHz);
    virtual uint32_t WatchdogStart();
    virtual uint32_t WatchdogPet();
    virtual uint32_t WatchdogStop();
    virtual double WatchdogTemperature();
    virtual uint32_t WatchdogStatus();
    // Milliseconds until a started watchdog runs out, 0 when it is not
    // running; nothing for a card that is no watchdog or cannot tell. Not
    // a KELDRO function: tools read it through keldro::WatchdogTimeLeft.
    virtual std::optional<double> WatchdogTimeLeft() { return std::nullopt; }

    // Whether a device of this machine serves the card, so that a restart
    // the bank file allows would restart this computer.
    virtual bool OnThisMachine() const { return false; }

protected:
    explicit Card(const CardSetup &setup);

private:
    std::string name_;
    uint32_t deviceId_;
    uint32_t base_;
    CardFaults faults_;
};

} // namespace keldro
