// A PCI device: identity and BARs from the text files of its sysfs folder,
// registers, config space and interrupts through the driver it is bound to
// (DevicePath), opened when first needed. Thread-safe: the window's calls
// and a wait thread's acknowledge share it. Every register and config access
// holds the device (Held) for as long as it lasts, and letting go of the
// device waits for it: once the library has seen an unbind, no access
// reaches the device.
#pragma once

#include "DevicePath.h"
#include "PciAddress.h"
#include "PciCardSetup.h"
#include "PciRegion.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace keldro::pci {

struct BarInfo
{
    uint64_t start = 0;
    uint64_t size = 0; // 0: the BAR is not implemented
    bool io = false;
};

struct PciIdentity
{
    uint16_t vendor = 0;
    uint16_t device = 0;
    std::array<BarInfo, 6> bars{};
};

class PciDevice : public std::enable_shared_from_this<PciDevice>
{
public:
    // An open region with the device held: the region stays open and no
    // other access, and no release, runs until it goes. Held by one thread
    // for a single access; it must make no other call on the device.
    class Held
    {
    public:
        Held() = default;
        explicit operator bool() const { return region_ != nullptr; }
        const PciRegion *operator->() const { return region_.get(); }

    private:
        friend class PciDevice;
        Held(std::unique_lock<std::mutex> lock, std::shared_ptr<const PciRegion> region)
            : lock_(std::move(lock)), region_(std::move(region))
        {
        }
        std::unique_lock<std::mutex> lock_; // released after the region
        std::shared_ptr<const PciRegion> region_;
    };

    // interrupts: as the bank file gives them, settled once the device's
    // driver is known.
    // acknowledged: whether the card has acknowledge steps, for the warning
    // when "auto" turns out to take INTx.
    PciDevice(const PciAddress &address, InterruptMode interrupts, bool acknowledged);
    PciDevice(const PciDevice &) = delete;
    PciDevice &operator=(const PciDevice &) = delete;

    const std::string &name() const { return name_; }     // "0000:00:04.0"
    const std::string &folder() const { return folder_; } // its sysfs folder

    // Read from sysfs text files once, then kept. Nothing, with error set,
    // when the device is not there.
    std::optional<PciIdentity> Identity(std::string &error);

    // The BAR a region stands for: nothing for Region::Kind::None, or a
    // card without such a BAR.
    std::optional<int> BarOf(const Region &region, std::string &error);

    // The driver the device is bound to when the library serves it:
    // vfio-pci or uio_pci_generic; otherwise nothing, and error names the
    // driver that owns it and how to rebind. No register or config space of
    // a device that another driver owns is ever opened.
    std::optional<DevicePath::Driver> Binding(std::string &error) const;

    // The open region of a BAR, opened on first use once the binding is
    // checked; nothing, with error set, when it cannot be opened (tried
    // again at the next call). Where the path cannot tell of an unbind, the
    // binding is read first each time.
    Held Open(int bar, std::string &error);

    // The card's interrupts, through the driver the device is bound to:
    // those armed when the device was opened, else enabled now.
    std::unique_ptr<InterruptSource> OpenInterrupts(std::string &error);

    // After an interrupt is acknowledged: lets the card interrupt again.
    bool Unmask(std::string &error);

    // The interrupts the card takes on its open path; nothing when none is
    // open.
    std::optional<InterruptMode> Interrupts() const;

    // Closes the regions and config space, once an access under way ends:
    // the device went away or was unbound. The next use checks the binding
    // and opens them again.
    void Release();

    // Runs, on another thread, when the device's driver asks for it back
    // (vfio-pci before an unbind completes), once the device's files are
    // closed: whoever holds its interrupts must let go of them too.
    void OnTaken(std::function<void()> taken);

private:
    // The open path, or one opened once the binding is checked. Callers
    // hold mutex_.
    std::shared_ptr<DevicePath> PathLocked(std::string &error);
    // Where the open path cannot tell of an unbind: lets go of it when the
    // device left its driver. Callers hold accessMutex_ and mutex_.
    void RecheckLocked();
    // Lets go of the path of generation (any, for nothing) and its regions,
    // once an access under way ends; what to run for the waits, or nothing
    // when that path is not open.
    std::optional<std::function<void()>> LetGo(std::optional<uint64_t> generation);
    void Taken(uint64_t generation);
    void Gone(uint64_t generation);

    std::string name_;
    std::string folder_;
    InterruptMode wanted_;
    bool acknowledged_;
    bool warnedOfIntx_ = false;
    // Held by each access, taken before mutex_.
    std::mutex accessMutex_;
    mutable std::mutex mutex_;
    std::optional<PciIdentity> identity_; // set once, then never changed
    std::atomic<bool> identityKnown_{false};
    std::shared_ptr<DevicePath> path_;
    uint64_t generation_ = 0; // of path_: one request ends only the path it came for
    std::array<std::shared_ptr<const PciRegion>, 6> regions_;
    std::function<void()> taken_;
};

} // namespace keldro::pci
