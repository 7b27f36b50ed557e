// Registers of a PCI device reached through one file: a BAR's sysfs
// resourceN, a region of a VFIO device, or config space. Where the kernel
// lets the file be mapped they are loads and stores; elsewhere pread and
// pwrite at the region's offset in the file (an I/O BAR cannot be mapped).
#pragma once

#include "keldro/Descriptor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keldro::pci {

class PciRegion
{
public:
    // A part of the region that may be mapped, from the region's start;
    // both page-aligned.
    struct Window
    {
        uint64_t offset = 0;
        uint64_t size = 0;
    };

    ~PciRegion();
    PciRegion(const PciRegion &) = delete;
    PciRegion &operator=(const PciRegion &) = delete;

    // Opens a sysfs resourceN file: an I/O BAR with pread/pwrite, a memory
    // BAR mapped. Nothing, with error set to what went wrong and what to do,
    // when it cannot. size: the BAR's in the resource table; the region is no
    // larger than the file either.
    static std::unique_ptr<PciRegion> OpenFile(const std::string &path, bool io, uint64_t size,
                                               std::string &error);

    // The region of size bytes at offset in an open file, which the region
    // shares; the windows given are mapped. name: the region and device, for
    // errors. io: an I/O BAR or config space, which take any alignment.
    static std::unique_ptr<PciRegion>
    InFile(std::string name, std::shared_ptr<const Descriptor> file, uint64_t offset, uint64_t size,
           bool io, const std::vector<Window> &mappable, std::string &error);

    uint64_t size() const { return size_; }
    // An I/O BAR (or config space): any offset. A memory BAR takes only
    // naturally aligned accesses, mapped or not.
    bool io() const { return io_; }
    bool Fits(uint32_t offset, unsigned bytes) const { return uint64_t{offset} + bytes <= size_; }

    // Accesses of 1, 2 or 4 bytes that Fits. A failed read gives nothing
    // and a failed write false, with error set.
    bool Read(uint32_t offset, unsigned bytes, uint32_t &value, std::string &error) const;
    bool Write(uint32_t offset, unsigned bytes, uint32_t value, std::string &error) const;

private:
    struct Mapped
    {
        uint64_t offset;
        uint64_t size;
        void *at;
    };

    PciRegion(std::string name, std::shared_ptr<const Descriptor> file, uint64_t offset,
              uint64_t size, bool io)
        : name_(std::move(name)), file_(std::move(file)), offset_(offset), size_(size), io_(io)
    {
    }

    // The mapping that holds the whole access; null where it goes through
    // the file.
    volatile uint8_t *MappedAt(uint32_t offset, unsigned bytes) const;

    std::string name_;
    std::shared_ptr<const Descriptor> file_;
    uint64_t offset_; // of the region in the file
    uint64_t size_;
    bool io_;
    std::vector<Mapped> mapped_;
};

} // namespace keldro::pci
