// A stand-in for /sys, /dev and /etc in a temporary folder: PCI devices
// with plain files as their registers, FIFOs as their interrupt nodes,
// watchdogs as plain files. The library is pointed at it, so no test ever
// reaches a real device.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <keldro/Control.h>
#include <string>
#include <vector>

namespace keldrotest {

struct FakeBar
{
    uint64_t start = 0;
    uint64_t size = 0; // 0: not implemented
    bool io = false;
};

class FakeSystem
{
public:
    // Points the library at this tree for as long as the object lives.
    FakeSystem();
    ~FakeSystem();

    QString Path(const QString &relative) const; // "sys/..." -> "<root>/sys/..."

    // A device folder with vendor, device, resource, a config space whose
    // command register holds 0x0407 (INTx masked) and whose interrupt pin
    // is A, bound to uio_pci_generic. No register files: AddRegion creates
    // them.
    void AddPci(const QString &address, uint16_t vendor, uint16_t device,
                const std::vector<FakeBar> &bars);
    // The device's driver link, as binding sets it; AddPci binds
    // uio_pci_generic. An empty driver unbinds. Leaving uio_pci_generic
    // takes the device's UIO nodes away, as the kernel does: their FIFOs'
    // last writer closes, so the library's readers poll a hang-up.
    void Bind(const QString &address, const QString &driver);
    // The device's iommu_group link to kernel/iommu_groups/<group>, which
    // lists the device, as the kernel makes it with an IOMMU on.
    void AddIommuGroup(const QString &address, int group);
    // resourceN of a device, size bytes of zero.
    void AddRegion(const QString &address, int bar, uint64_t size);
    // uio/uio<n> in the device folder and dev/uio<n> as a FIFO; returns a
    // descriptor that writes interrupt counts into it, open until the device
    // leaves uio_pci_generic.
    int AddUio(const QString &address, int n);
    void AddWatchdog(int n, const QByteArray &status);

    QByteArray Read(const QString &relative, qint64 offset, qint64 size) const;
    void Write(const QString &relative, qint64 offset, const QByteArray &bytes) const;

    // A bank file in a folder of its own, mode 0600 in a folder of 0700.
    QString WriteBank(const QByteArray &text) const;
    // The bank of a file written as above, loaded into the library.
    void UseBankText(const QByteArray &text) const;

private:
    struct UioNode
    {
        QString address;
        QString name; // "uio0"
        int fd;       // the FIFO's writer; -1 once the node is gone
    };

    QTemporaryDir dir_;
    std::vector<UioNode> nodes_;
};

// Whether the journal holds a record of function whose text contains part.
bool JournalHas(const std::string &function, const std::string &part);

uint32_t LittleEndian(const QByteArray &bytes);

} // namespace keldrotest
