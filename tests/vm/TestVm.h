// What the programs that run inside the test VM need of the guest: proof
// that they are inside it, before any device is touched, and the emulated
// test devices it holds.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>

namespace testvm {

// True only inside the test VM: its kernel command line carries the word the
// harness put there (tests/vm/run-vm.sh). Reads /proc/cmdline, nothing else.
bool Inside();

// For a program's main: false, with the reason on stderr, outside the VM.
bool RefuseOutside(const char *program);

// The sysfs folders of the PCI devices with these IDs bound to driver
// ("/sys/bus/pci/devices/0000:00:02.0"), in address order.
QStringList PciDevices(uint16_t vendor, uint16_t device, const QString &driver);

// The first of them, or nothing. The VM has three edu: the first bound to
// uio_pci_generic, the other two to vfio-pci.
std::optional<QString> PciDevice(uint16_t vendor, uint16_t device,
                                 const QString &driver = QStringLiteral("uio_pci_generic"));

// The driver a PCI device is bound to; empty for none.
QString Driver(const QString &pci);

// The /dev/watchdogN node of the watchdog with this identity, or nothing.
std::optional<QString> Watchdog(const QString &identity);

// The kernel's count of the interrupts of the UIO device bound to the PCI
// device in folder pci, or nothing.
std::optional<uint64_t> UioEvents(const QString &pci);

// The kernel's count of the interrupts of the /proc/interrupts line named
// name ("vfio-msi[0](0000:00:04.0)"), summed over the CPUs, or nothing.
std::optional<uint64_t> ProcInterrupts(const QString &name);

// The interrupt workers (threads named TIRQThread) of this process asleep in
// the kernel outside a futex: blocked in the driver's wait call. A worker
// handing over, or on a lock, sleeps in a futex; one on its way is running.
// A real device has no other sign of a pending wait.
int WaitingWorkers();

// What this process's descriptors refer to, as /proc/self/fd shows it
// ("/dev/vfio/5", "anon_inode:[eventfd]").
QStringList OpenFiles();

// The PCI address, the last part of a device folder.
QString Address(const QString &pci);

// Writes text to a new file only its owner may read or write, in a folder
// that only its owner may write, as the library demands of a bank file that
// names real devices. Its path; empty on failure.
QString PrivateFile(const QString &folder, const QString &name, const QString &text);

// A bank's [[card]] for the PCI device at folder, its registers and
// interrupt acknowledge in BAR 0 (for either edition), its interrupts of the
// kind named.
QString PciCard(const QString &folder, const char *name, int base, const char *interrupts,
                const char *acknowledge);

// The interrupt line's handlers (/sys/kernel/irq/N/actions) of a device's
// INTx: one name per driver or VFIO user that asked for the line; empty
// for none. Two names mean another device's interrupt reaches the same
// handlers.
QStringList IrqActions(const QString &pci);

// The first page of a device's BAR 0, mapped for reading and writing.
class Registers
{
public:
    static constexpr std::size_t PageSize = 4096;

    // Maps from the descriptor file at offset; ok() false when it cannot.
    Registers(int file, long long offset);
    ~Registers();
    Registers(const Registers &) = delete;
    Registers &operator=(const Registers &) = delete;
    bool ok() const;
    uint32_t Read(uint32_t offset) const { return *Word(offset); }
    void Write(uint32_t offset, uint32_t value) const { *Word(offset) = value; }

private:
    volatile uint32_t *Word(uint32_t offset) const
    {
        return static_cast<volatile uint32_t *>(m_page) + offset / 4;
    }
    void *m_page;
};

using SharedRegisters = std::shared_ptr<const Registers>;

// BAR 0 of a device bound to uio_pci_generic, through sysfs's resource0.
SharedRegisters MapResource0(const QString &pci);

// BAR 0 of a VFIO device, through its descriptor (the kernel refuses the
// sysfs mapping of a BAR that vfio-pci holds); nothing when VFIO does not
// let it be mapped.
SharedRegisters MapVfioBar0(int device);

// The /dev/vfio node of a device's IOMMU group.
QString GroupNode(const QString &pci);

// BAR 0 of a device bound to vfio-pci whose group this process has open
// already (the library's, for a card it serves), through a descriptor of
// its own: a group's node opens once at a time, but its device again.
// Nothing, with errno set, when no descriptor here holds the group.
SharedRegisters BorrowVfioBar0(const QString &pci);

inline constexpr uint16_t QemuVendor = 0x1234;
inline constexpr uint16_t EduDevice = 0x11e8;
inline constexpr uint16_t RedHatVendor = 0x1b36;
inline constexpr uint16_t TestDevDevice = 0x0005;

// edu's registers in BAR 0.
inline constexpr uint32_t EduIdentification = 0x00;
inline constexpr uint32_t EduLiveness = 0x04;
inline constexpr uint32_t EduStatus = 0x24;
inline constexpr uint32_t EduRaise = 0x60;
inline constexpr uint32_t EduAcknowledge = 0x64;

// QEMU's e1000e, whose MSI-X serves its queue and "other" causes.
inline constexpr uint16_t IntelVendor = 0x8086;
inline constexpr uint16_t E1000eDevice = 0x10d3;
// Registers in BAR 0: ICR (read clears, a write clears the bits written),
// ICS (sets causes), IMS (enables them), IMC (disables them), IVAR.
inline constexpr uint32_t E1000eCause = 0xC0;
inline constexpr uint32_t E1000eCauseSet = 0xC8;
inline constexpr uint32_t E1000eMaskSet = 0xD0;
inline constexpr uint32_t E1000eMaskClear = 0xD8;
inline constexpr uint32_t E1000eVectors = 0xE4;
// The "other" cause to MSI-X vector 0, valid; "other" and link status
// change enabled. A link status change (ICS 0x4) is then one interrupt on
// vector 0; link status change alone gives none, as QEMU signals MSI-X only
// for the queue and "other" causes.
inline constexpr uint32_t E1000eOtherToVector0 = 0x00080000;
inline constexpr uint32_t E1000eOtherAndLink = 0x01000004;
inline constexpr uint32_t E1000eLinkChange = 0x4;
// QEMU 7.2's e1000e throttles each MSI-X vector (EITR, never under 128 us):
// a cause set while the vector's throttle timer runs is postponed, and from
// then on, for as long as QEMU runs, each end of that timer sends one more
// message. With "clear timers on enable" in CTRL_EXT, enabling every cause
// ends the timers at once, so that a cause set next is never postponed.
inline constexpr uint32_t E1000eExtendedControl = 0x18;
inline constexpr uint32_t E1000eClearTimersOnEnable = 0x20000000;
inline constexpr uint32_t E1000eEveryCause = 0x01F782D7;

// The e1000e quiet: every cause masked, the cause register cleared as the
// acknowledge does it, the "other" cause routed to MSI-X vector 0, timers
// cleared on enable, "other" and link status change enabled.
void SetUpE1000e(const Registers &nic);
// Ends the throttle timers, leaving "other" and link status change enabled:
// the next link status change is one message, now.
void EndE1000eThrottle(const Registers &nic);

} // namespace testvm
