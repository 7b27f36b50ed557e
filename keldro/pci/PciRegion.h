// One BAR of a PCI device, reached through its sysfs resourceN file: an I/O
// BAR with pread/pwrite (it cannot be mapped), a memory BAR mapped.
#pragma once

#include "keldro/Descriptor.h"

#include <cstdint>
#include <memory>
#include <string>

namespace keldro::pci {

class PciRegion
{
public:
    ~PciRegion();
    PciRegion(const PciRegion &) = delete;
    PciRegion &operator=(const PciRegion &) = delete;

    // Opens the file; nothing, with error set to what went wrong and what
    // to do, when it cannot. size: the BAR's in the resource table; the
    // region is no larger than the file either.
    static std::unique_ptr<PciRegion> Open(const std::string &path, bool io, uint64_t size,
                                           std::string &error);

    uint64_t size() const { return size_; }
    bool io() const { return mapped_ == nullptr; }
    bool Fits(uint32_t offset, unsigned bytes) const { return uint64_t{offset} + bytes <= size_; }

    // Accesses of 1, 2 or 4 bytes that Fits. A failed read gives nothing
    // and a failed write false, with error set.
    bool Read(uint32_t offset, unsigned bytes, uint32_t &value, std::string &error) const;
    bool Write(uint32_t offset, unsigned bytes, uint32_t value, std::string &error) const;

private:
    PciRegion(std::string path, Descriptor fd, uint64_t size, void *mapped)
        : path_(std::move(path)), fd_(std::move(fd)), size_(size), mapped_(mapped)
    {
    }

    std::string path_;
    Descriptor fd_;
    uint64_t size_;
    void *mapped_; // null for an I/O BAR
};

} // namespace keldro::pci
