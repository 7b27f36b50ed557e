#include "ConfigSpace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldrocards {

ConfigFile::ConfigFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    struct stat status = {};
    if (fd_ >= 0 && fstat(fd_, &status) == 0) {
        size_ = static_cast<std::size_t>(status.st_size);
    }
}

ConfigFile::~ConfigFile()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<uint8_t> ConfigFile::Read(std::size_t offset, std::size_t size) const
{
    std::vector<uint8_t> bytes(size);
    std::size_t got = 0;
    while (fd_ >= 0 && got < size) {
        const ssize_t n =
            pread(fd_, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::optional<uint32_t> ConfigFile::Dword(std::size_t offset) const
{
    const std::vector<uint8_t> bytes = Read(offset, 4);
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

} // namespace keldrocards
