#include "RegisterFile.h"

namespace keldro::sim {

RegisterFile::RegisterFile(uint32_t size) : bytes_(size, 0) {}

bool RegisterFile::Fits(uint32_t offset, Width width) const
{
    // 64-bit sum: an offset near 4 GiB must not wrap back into the window.
    return uint64_t{offset} + static_cast<uint64_t>(width) <= bytes_.size();
}

uint32_t RegisterFile::Load(uint32_t offset, Width width) const
{
    uint32_t value = 0;
    for (unsigned i = static_cast<unsigned>(width); i-- > 0;) {
        value = (value << 8) | bytes_[offset + i];
    }
    return value;
}

void RegisterFile::Store(uint32_t offset, Width width, uint32_t value)
{
    for (unsigned i = 0; i < static_cast<unsigned>(width); ++i) {
        bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

} // namespace keldro::sim
