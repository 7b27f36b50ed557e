// The kernel's VFIO behind stand-in nodes of a FakeSystem: a container
// (dev/vfio/vfio), one group (dev/vfio/N) and one vfio-pci device, whose
// regions are parts of a plain file. Those are plain files, which answer
// every ioctl with ENOTTY; this test program defines ioctl itself, and the
// executable's own definition comes first in symbol lookup, so it takes the
// library's calls. For the stand-in's files it answers as vfio-pci does
// (drivers/vfio/vfio_main.c, vfio_iommu_type1.c, pci/vfio_pci_intrs.c);
// every other descriptor goes to the C library unchanged.
#pragma once

#include "support/FakeSystem.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace keldrotest {

// A region as VFIO_DEVICE_GET_REGION_INFO describes it.
struct VfioRegion
{
    uint64_t size = 0;
    bool mappable = false; // VFIO_REGION_INFO_FLAG_MMAP
    // The capability chain, placed right after the fixed vfio_region_info;
    // the offsets in it (cap_offset is the first) count from the info's
    // start, as the kernel's do. Empty: no capabilities.
    QByteArray caps;
    uint32_t capOffset = 0;
};

struct VfioSetup
{
    int group = 7;
    // Vectors of INTx, MSI, MSI-X, the error and the request interrupt.
    std::array<uint32_t, 5> irqs{1, 1, 0, 1, 1};
    // MSI and MSI-X: asked for more vectors than this, VFIO_DEVICE_SET_IRQS
    // answers this count, as vfio-pci does when the kernel can give no more
    // (a positive return, errno untouched).
    std::optional<uint32_t> vectorsGiven;
    int enableError = 0;   // enabling MSI or MSI-X fails with this errno
    int setIommuError = 0; // VFIO_SET_IOMMU fails with this errno
    // BARs by number; config space (256 bytes) is always there.
    std::map<uint32_t, VfioRegion> bars;
};

// One VFIO_DEVICE_SET_IRQS call, as the stand-in took it.
struct IrqCall
{
    uint32_t index = 0;
    uint32_t flags = 0;
    uint32_t count = 0;
};

// Serves the device address of system, binding it to vfio-pci in an IOMMU
// group, for as long as it lives. One at a time.
class StandInVfio
{
public:
    StandInVfio(FakeSystem &system, const QString &address, const VfioSetup &setup);
    ~StandInVfio();
    StandInVfio(const StandInVfio &) = delete;
    StandInVfio &operator=(const StandInVfio &) = delete;

    // The card signals vector of an interrupt index: counted on the vector's
    // eventfd if one is set and, for INTx, not masked (VFIO masks INTx at
    // each interrupt). False when it reaches nothing: the interrupt is lost.
    bool Signal(uint32_t index, uint32_t vector = 0) const;
    // The vectors of index with an eventfd set now.
    uint32_t Enabled(uint32_t index) const;
    std::vector<IrqCall> IrqCalls() const;
    int Unmasks() const;
    // A region's bytes in the device file (index VFIO_PCI_CONFIG_REGION_INDEX
    // for config space).
    QByteArray Read(uint32_t index, qint64 offset, qint64 size) const;
    void Write(uint32_t index, qint64 offset, const QByteArray &bytes) const;
    // This process's descriptors of the stand-in's container, group and
    // device, and eventfds: what the library holds of it.
    int OpenContainers() const;
    int OpenDevices() const;
    static int OpenEventfds();
};

} // namespace keldrotest
