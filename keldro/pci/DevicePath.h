// How the library reaches a PCI device, chosen from the driver it is bound
// to: vfio-pci (VfioPath) or uio_pci_generic (UioPath). PciDevice opens one
// once the binding is checked and lets go of it when the device goes.
#pragma once

#include "PciCardSetup.h"
#include "PciRegion.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <vector>

namespace keldro::pci {

struct BarInfo;

// Config space registers that the paths touch.
inline constexpr uint32_t kCommandRegister = 4; // 16 bits
inline constexpr uint32_t kBusMaster = 1u << 2;
inline constexpr uint32_t kInterruptDisable = 1u << 10;
inline constexpr uint32_t kInterruptPin = 0x3D; // 8 bits; 0: no INTx

// A card's interrupts as a wait sees them: descriptors that poll readable
// when the kernel counted one. Used by one wait at a time.
class InterruptSource
{
public:
    virtual ~InterruptSource() = default;

    // Polled for POLLIN; none for a card without interrupts.
    virtual const std::vector<int> &Descriptors() const = 0;

    // After poll, with the results for Descriptors() in their order: the
    // interrupts counted since the last call (0: none); nothing, with error
    // set, when the interrupts failed (the device is gone or unbound).
    virtual std::optional<uint64_t> Take(std::span<const pollfd> polled, std::string &error) = 0;

    // Told before a wait first polls (true) and once it ends, however it
    // ends (false).
    virtual void Waiting(bool pending) { static_cast<void>(pending); }
};

// A card without interrupts: a wait blocks until it is aborted.
class NoInterruptSource : public InterruptSource
{
public:
    const std::vector<int> &Descriptors() const override { return none_; }
    std::optional<uint64_t> Take(std::span<const pollfd>, std::string &) override { return 0; }

private:
    std::vector<int> none_;
};

// Thread-safe: a wait's interrupt service and the window's calls share it.
class DevicePath
{
public:
    enum class Driver : uint8_t { Uio, Vfio };

    virtual ~DevicePath() = default;

    virtual Driver driver() const = 0;
    // The interrupts the card takes here, settled when the path was opened:
    // never Auto.
    virtual InterruptMode interrupts() const = 0;
    // Whether the library hears of an unbind without asking, and lets go of
    // the device then; where not, PciDevice reads the binding at each access.
    virtual bool SeesUnbind() const { return true; }

    // A BAR's registers, opened anew; nothing, with error set, when they
    // cannot be reached.
    virtual std::unique_ptr<PciRegion> OpenBar(int bar, const BarInfo &info,
                                               std::string &error) = 0;

    // The card's interrupts, enabled until the source is destroyed.
    virtual std::unique_ptr<InterruptSource> OpenInterrupts(std::string &error) = 0;

    // Enables the card's interrupts as the device is opened, so that one the
    // card signals from its first use on is counted, and keeps them for the
    // first TakeInterrupts. A failure is left for that call to meet.
    void Arm()
    {
        std::string error;
        auto armed = OpenUnmasked(error);
        const std::lock_guard lock(armedMutex_);
        armed_ = std::move(armed);
    }

    // The interrupts armed when the device was opened, or enabled now.
    std::unique_ptr<InterruptSource> TakeInterrupts(std::string &error)
    {
        {
            const std::lock_guard lock(armedMutex_);
            if (armed_ != nullptr) {
                return std::move(armed_);
            }
        }
        return OpenUnmasked(error);
    }

    // Lets the card interrupt again once an interrupt is acknowledged: the
    // kernel masks INTx at each one. Nothing to do for MSI and MSI-X.
    virtual bool Unmask(std::string &error) = 0;

private:
    // An interrupt that came before the interrupts were enabled left INTx
    // masked: unmasked, a card that still holds it interrupts again, now
    // counted.
    std::unique_ptr<InterruptSource> OpenUnmasked(std::string &error)
    {
        auto source = OpenInterrupts(error);
        if (source != nullptr && !source->Descriptors().empty() && !Unmask(error)) {
            return nullptr;
        }
        return source;
    }

    std::mutex armedMutex_;
    std::unique_ptr<InterruptSource> armed_;
};

} // namespace keldro::pci
