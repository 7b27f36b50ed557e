// Plain byte-addressed register storage of one window of a card.
#pragma once

#include "keldro/Card.h"

#include <cstdint>
#include <vector>

namespace keldro::sim {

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

} // namespace keldro::sim
