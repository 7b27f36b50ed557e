#include "PciRegion.h"

#include "keldro/Report.h"

#include <algorithm>
#include <cerrno>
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
    if (mapped_ != nullptr) {
        munmap(mapped_, static_cast<std::size_t>(size_));
    }
}

std::unique_ptr<PciRegion> PciRegion::Open(const std::string &path, bool io, uint64_t size,
                                           std::string &error)
{
    Descriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat file
    {
    };
    if (!fd.valid() || fstat(fd.get(), &file) != 0) {
        error = Explain(path, errno);
        return nullptr;
    }
    // An access past the file's end would fault (mapped) or fail (I/O).
    size = std::min(size, static_cast<uint64_t>(std::max<off_t>(file.st_size, 0)));
    void *mapped = nullptr;
    if (!io) {
        mapped = size <= SIZE_MAX ? mmap(nullptr, static_cast<std::size_t>(size),
                                         PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0)
                                  : MAP_FAILED;
        if (mapped == MAP_FAILED) {
            error = "cannot map " + Explain(path, errno);
            return nullptr;
        }
    }
    return std::unique_ptr<PciRegion>(new PciRegion(path, std::move(fd), size, mapped));
}

bool PciRegion::Read(uint32_t offset, unsigned bytes, uint32_t &value, std::string &error) const
{
    if (mapped_ != nullptr) {
        value = LoadMapped(static_cast<const volatile uint8_t *>(mapped_) + offset, bytes);
        return true;
    }
    uint8_t buffer[4] = {};
    const ssize_t done = pread(fd_.get(), buffer, bytes, static_cast<off_t>(offset));
    if (done != static_cast<ssize_t>(bytes)) {
        error = "reading " + Explain(path_, done < 0 ? errno : EIO);
        return false;
    }
    // The kernel hands an I/O port access back in the machine's byte order.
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
    if (mapped_ != nullptr) {
        StoreMapped(static_cast<volatile uint8_t *>(mapped_) + offset, bytes, value);
        return true;
    }
    uint8_t buffer[4] = {};
    std::memcpy(buffer, &value, bytes); // little-endian machine: the low bytes
    const ssize_t done = pwrite(fd_.get(), buffer, bytes, static_cast<off_t>(offset));
    if (done != static_cast<ssize_t>(bytes)) {
        error = "writing " + Explain(path_, done < 0 ? errno : EIO);
        return false;
    }
    return true;
}

} // namespace keldro::pci
