/*
 * Reads and writes device registers of 1, 2 or 4 bytes in a stretch of an open file. OpenFile
 * opens a file and treats it as one region from its start; InFile makes a region at an offset of a
 * file that others may share, and maps the windows it is given. Read and Write take offsets
 * relative to the region and use a mapping when one covers the whole access, otherwise pread and
 * pwrite. A region owns its mappings and a share of the descriptor.
 */
#include "PciRegion.h"

#include "keldro/Report.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldro::pci {
namespace {

// Memory-mapped registers take one access of the width asked for: a device
// may act on a 32-bit write differently from four byte writes.
uint32_t LoadMapped(const volatile uint8_t *at, unsigned bytes)
{
    // Any width other than 1 or 2 ends in the 32-bit access, so callers must pass 1, 2 or 4. The
    // volatile pointer keeps the compiler from dropping or repeating the access.
    switch (bytes) {
    case 1:
        return *at;
    case 2:
        return *reinterpret_cast<const volatile uint16_t *>(at);
    default:
        return *reinterpret_cast<const volatile uint32_t *>(at);
    }
}

void StoreMapped(volatile uint8_t *at, unsigned bytes, uint32_t value)
{
    // Narrow stores keep the low bits: 0x12345678 with 2 bytes stores 0x5678.
    switch (bytes) {
    case 1:
        *at = static_cast<uint8_t>(value);
        break;
    case 2:
        *reinterpret_cast<volatile uint16_t *>(at) = static_cast<uint16_t>(value);
        break;
    default:
        *reinterpret_cast<volatile uint32_t *>(at) = value;
        break;
    }
}

} // namespace

PciRegion::~PciRegion()
{
    for (const Mapped &mapped : mapped_) {
        // The size is the clipped length that InFile mapped, not the window's own size.
        munmap(mapped.at, static_cast<std::size_t>(mapped.size));
    }
}

std::unique_ptr<PciRegion> PciRegion::OpenFile(const std::string &path, bool io, uint64_t size,
                                               std::string &error)
{
    auto fd = std::make_shared<Descriptor>(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat file
    {
    };
    if (!fd->valid() || fstat(fd->get(), &file) != 0) {
        error = Explain(path, errno);
        return nullptr;
    }
    // An access past the file's end would fault (mapped) or fail (I/O).
    size = std::min(size, static_cast<uint64_t>(std::max<off_t>(file.st_size, 0)));
    std::vector<Window> mappable;
    // An I/O port region gets no window, so each of its accesses goes through pread or pwrite.
    if (!io) {
        mappable.push_back({0, size});
    }
    return InFile(path, std::move(fd), 0, size, io, mappable, error);
}

std::unique_ptr<PciRegion>
PciRegion::InFile(std::string name, std::shared_ptr<const Descriptor> file, uint64_t offset,
                  uint64_t size, bool io, const std::vector<Window> &mappable, std::string &error)
{
    std::unique_ptr<PciRegion> region(
        new PciRegion(std::move(name), std::move(file), offset, size, io));
    for (const Window &window : mappable) {
        // Clips the window to the region: offset 0x1000 and size 0x2000 in a region of 0x1800
        // bytes leaves 0x800 to map. A window that starts at or past the end is skipped, which
        // also avoids a zero-length mmap, an error.
        const uint64_t end = std::min(window.offset + window.size, size);
        if (window.offset >= end) {
            continue;
        }
        const uint64_t length = end - window.offset;
        void *at =
            length <= SIZE_MAX && offset + window.offset <= uint64_t{INT64_MAX}
                ? mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                       MAP_SHARED, region->file_->get(), static_cast<off_t>(offset + window.offset))
                : MAP_FAILED;
        if (at == MAP_FAILED) {
            error = "cannot map " + Explain(region->name_, errno);
            // Dropping the region here runs its destructor, which unmaps the windows mapped so
            // far.
            return nullptr;
        }
        region->mapped_.push_back({window.offset, length, at});
    }
    return region;
}

volatile uint8_t *PciRegion::MappedAt(uint32_t offset, unsigned bytes) const
{
    for (const Mapped &mapped : mapped_) {
        // The access must fit in one window whole; one that straddles its end goes through the
        // file. For a window at 0x100 of size 0x10, four bytes at 0x10C fit and at 0x10E do not.
        // The sum is made in 64 bits so that an offset near the 32-bit limit cannot wrap.
        if (offset >= mapped.offset && uint64_t{offset} + bytes <= mapped.offset + mapped.size) {
            return static_cast<volatile uint8_t *>(mapped.at) + (offset - mapped.offset);
        }
    }
    return nullptr;
}

bool PciRegion::Read(uint32_t offset, unsigned bytes, uint32_t &value, std::string &error) const
{
    if (volatile uint8_t *at = MappedAt(offset, bytes)) {
        value = LoadMapped(at, bytes);
        return true;
    }
    // Holds the widest access, so bytes must not exceed 4.
    uint8_t buffer[4] = {};
    const ssize_t done = pread(file_->get(), buffer, bytes, static_cast<off_t>(offset_ + offset));
    // A short read sets no errno, so it is reported as EIO. The caller's value is left untouched
    // on failure.
    if (done != static_cast<ssize_t>(bytes)) {
        error = "reading " + Explain(name_, done < 0 ? errno : EIO);
        return false;
    }
    // The kernel hands a register access back in the machine's byte order.
    uint32_t result = 0;
    std::memcpy(&result, buffer, bytes);
    if (bytes == 1) {
        result &= 0xFF;
    } else if (bytes == 2) {
        result &= 0xFFFF;
    }
    value = result;
    return true;
}

bool PciRegion::Write(uint32_t offset, unsigned bytes, uint32_t value, std::string &error) const
{
    if (volatile uint8_t *at = MappedAt(offset, bytes)) {
        StoreMapped(at, bytes, value);
        return true;
    }
    uint8_t buffer[4] = {};
    std::memcpy(buffer, &value, bytes); // little-endian machine: the low bytes
    const ssize_t done = pwrite(file_->get(), buffer, bytes, static_cast<off_t>(offset_ + offset));
    // As in Read, a partial transfer counts as a failure and is reported as EIO.
    if (done != static_cast<ssize_t>(bytes)) {
        error = "writing " + Explain(name_, done < 0 ? errno : EIO);
        return false;
    }
    return true;
}

} // namespace keldro::pci
