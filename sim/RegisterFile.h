// Plain byte-addressed register storage of one window of a card.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Access widths of the KELDRO register functions, in bytes.
enum class Width : uint8_t { Byte = 1, Word = 2, Long = 4 };

// What a read returns where nothing answers: every bit of the access set.
uint32_t AllOnes(Width width);

// Registers hold what was written, little-endian, at every width. Callers
// check Fits() first: Load and Store trust the range.
class RegisterFile
{
public:
    explicit RegisterFile(uint32_t size);

    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    bool Fits(uint32_t offset, Width width) const;

    uint32_t Load(uint32_t offset, Width width) const;
    void Store(uint32_t offset, Width width, uint32_t value);

private:
    std::vector<uint8_t> bytes_;
};

} // namespace sim
