// A PCI device's config space through its sysfs file, read a few bytes at a
// time where a walk of its capabilities asks, never as a whole: some chips
// lock up on reads of registers they do not implement, and every read wakes
// a device that sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keldrocards {

class ConfigFile
{
public:
    explicit ConfigFile(const std::string &path);
    ~ConfigFile();
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    // How large sysfs says it is: 4096 bytes for a PCI Express device, 256
    // for a conventional one; 0 when unknown.
    std::size_t Size() const { return size_; }

    // Up to size bytes from offset: fewer where this user may read no
    // further (anyone but root reads the first 64 bytes only), none when the
    // file is not open.
    std::vector<uint8_t> Read(std::size_t offset, std::size_t size) const;
    // The little-endian 32-bit word at offset; nothing when unreadable.
    std::optional<uint32_t> Dword(std::size_t offset) const;

private:
    int fd_ = -1;
    std::size_t size_ = 0;
};

} // namespace keldrocards
