// What the programs that run inside the test VM need of the guest: proof
// that they are inside it, before any device is touched, and the emulated
// test devices it holds.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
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

} // namespace testvm
