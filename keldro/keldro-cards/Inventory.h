// What the machine has that could serve a card, read from sysfs under the
// library's system root: PCI devices with their IOMMU groups, BARs and
// interrupts, the IOMMU's state, and kernel watchdogs. Reading opens no
// device node, writes nothing, and reads of config space only its header
// and the capabilities the walk passes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldrocards {

// One implemented BAR, from the device's sysfs `resource` table.
struct Bar
{
    int index = 0; // 0 to 5
    bool io = false;
    uint64_t start = 0;
    uint64_t size = 0;
    bool is64 = false; // a memory BAR with 64-bit addresses
    bool prefetchable = false;
};

// The interrupts config space says the device can give. Each is nothing
// when it could not be read (a user other than root reads only the first 64
// bytes of config space, where the capability list mostly lies past).
struct Interrupts
{
    std::optional<uint8_t> pin;          // INTx pin: 0 none, 1 to 4 for A to D
    std::optional<uint32_t> msiVectors;  // 0: no MSI capability
    std::optional<uint32_t> msixVectors; // 0: no MSI-X capability
};

struct PciDevice
{
    std::string address; // as sysfs names it: "0000:00:04.0"
    std::string folder;  // its sysfs folder, under the system root
    uint16_t vendor = 0;
    uint16_t device = 0;
    uint16_t subsystemVendor = 0;
    uint16_t subsystemDevice = 0;
    uint32_t classCode = 0; // class, subclass, programming interface: 0x00ff00
    std::string driver;     // the driver bound to it; empty: none
    std::optional<uint32_t> iommuGroup;
    bool bridge = false;  // class 0x06: host, ISA, PCI-to-PCI and other bridges
    bool host = false;    // the host's own: memory controllers, PICs, timers, IOMMUs, SMBus
    bool bootVga = false; // the display the firmware booted on
    std::vector<Bar> bars;
    Interrupts interrupts;
};

// The drivers that leave a device's DMA to whoever owns the group.
bool LeavesDmaToOwner(std::string_view driver);

struct GroupMember
{
    std::string address;
    std::string driver; // empty: none
    bool bridge = false;
};

// Whether VFIO could take a device's IOMMU group: every member unbound or
// bound to vfio-pci, pci-stub or pcieport. A bridge under shpchp makes it
// not viable like any other driver.
struct GroupViability
{
    std::optional<uint32_t> group; // nothing: the device has none (IOMMU off)
    bool viable = false;
    std::vector<GroupMember> members;  // every device of the group, in address order
    std::vector<GroupMember> blocking; // the members that make it not viable
};

// Whether the kernel runs an IOMMU, and if not, why, with the fix.
struct Iommu
{
    enum class State {
        On,              // IOMMU groups exist
        NoFirmwareTable, // no DMAR, IVRS or VIOT table: off in the firmware
        OffByKernel,     // the firmware describes one, the kernel left it off
    };
    State state = State::NoFirmwareTable;
    std::string table; // "DMAR", "IVRS", "VIOT" when the firmware has one
    std::string cause; // one line; empty when on
    std::string fix;   // empty when on
};

// A kernel watchdog: /dev/watchdogN and its /sys/class/watchdog folder.
struct KernelWatchdog
{
    std::string name;                // "watchdog0"
    std::string node;                // "/dev/watchdog0", as a bank file names it
    std::string identity;            // the driver's, e.g. "i6300ESB timer"; empty when unreadable
    std::optional<uint32_t> timeout; // seconds
    std::optional<uint32_t> minTimeout; // seconds
    std::optional<uint32_t> maxTimeout; // seconds
    std::optional<bool> nowayout;
    std::string state;     // "active", "inactive"; empty when unreadable
    std::string parentPci; // the PCI device that carries it, if one does
    // WDIOF_* flags: why the machine last restarted, as the driver found it
    // when it was bound (a driver bound again clears it).
    std::optional<uint32_t> bootstatus;
};

// The kernel watchdog's sysfs bootstatus ("watchdog0"), read from sysfs
// only: opening the node would start it. Nothing when unreadable.
std::optional<uint32_t> ReadBootStatus(const std::string &name);

// Boot status flags in words, one phrase each ("the last restart was this
// watchdog's" for WDIOF_CARDRESET); for none, that no restart is recorded.
std::vector<std::string> BootStatusWords(uint32_t flags);
// The words joined, "unknown" when unreadable.
std::string BootStatusText(const std::optional<uint32_t> &flags);
// {"flags": 32, "words": [...]} for --json; null when unreadable.
nlohmann::json BootStatusJson(const std::optional<uint32_t> &flags);

class Inventory
{
public:
    // Reads the whole machine once.
    static Inventory Read();

    // Sorted by address.
    const std::vector<PciDevice> &devices() const { return devices_; }
    const std::vector<KernelWatchdog> &watchdogs() const { return watchdogs_; }
    const Iommu &iommu() const { return iommu_; }

    // The device at an address in any spelling the library takes
    // ("0000:00:04.0", "00000000:00:04.0", upper case); nothing when absent
    // or not an address.
    const PciDevice *Find(std::string_view address) const;
    const KernelWatchdog *FindWatchdog(std::string_view node) const;

    // The devices of an IOMMU group, in address order.
    std::vector<const PciDevice *> Group(uint32_t group) const;

    // The viability of the device's group, were the devices named in
    // toVfio (the device itself, its group mates for a group bind) bound to
    // vfio-pci; those are never counted as blocking.
    GroupViability Viability(const PciDevice &device,
                             const std::vector<std::string> &toVfio = {}) const;

private:
    std::vector<PciDevice> devices_;
    std::vector<KernelWatchdog> watchdogs_;
    Iommu iommu_;
};

// Reads one device afresh (after a bind, say); nothing when it is absent.
std::optional<PciDevice> ReadPciDevice(std::string_view address);

// The IOMMU's state as the machine shows it now.
Iommu ReadIommu();

} // namespace keldrocards
