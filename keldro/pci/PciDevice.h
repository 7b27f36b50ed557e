// A PCI device through its sysfs folder: identity and BARs from the text
// files, registers through resourceN (opened when first needed) and the
// INTx mask through config. Thread-safe: the window's calls and a wait
// thread's acknowledge share it.
#pragma once

#include "PciAddress.h"
#include "PciCardSetup.h"
#include "PciRegion.h"
#include "keldro/Descriptor.h"

#include <array>
#include <cstdint>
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

class PciDevice
{
public:
    explicit PciDevice(const PciAddress &address);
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

    // Whether the device is bound to the driver this path serves
    // (uio_pci_generic); otherwise error names the driver that owns it and
    // how to rebind. No register or config file of a device that another
    // driver owns is ever opened.
    bool Bound(std::string &error) const;

    // The open region of a BAR, opened on first use once the binding is
    // checked; nothing, with error set, when it cannot be opened (tried
    // again at the next call). Held by the caller for as long as it uses it.
    std::shared_ptr<const PciRegion> Open(int bar, std::string &error);

    // Clears the Interrupt Disable bit of the command register, which the
    // kernel's handler sets on each interrupt: a 16-bit read-modify-write
    // at offset 4 of config (a byte write at 5 was seen to cause storms).
    bool UnmaskIntx(std::string &error);

    // Closes the regions and config: the device went away or was unbound.
    // The next use checks the binding and opens them again.
    void Release();

    // The /dev/uioN node of the device bound to uio_pci_generic, and the
    // sysfs file with its interrupt count.
    std::optional<std::string> UioNode(std::string &error, std::string *eventFile = nullptr);

private:
    std::string ConfigPath() const { return folder_ + "/config"; }

    std::string name_;
    std::string folder_;
    std::mutex mutex_;
    std::optional<PciIdentity> identity_;
    std::array<std::shared_ptr<const PciRegion>, 6> regions_;
    std::mutex configMutex_;
    Descriptor config_;
};

} // namespace keldro::pci
