// A card's interrupt waits as the KELDRO wait calls see them.
#pragma once

#include <array>
#include <cstdint>

namespace keldro {

inline constexpr int kMaxCosGroups = 5;

// What a change-of-state interrupt carries: ports A, B and C of each group
// in group order. Groups a card does not have read all ones.
using CosInputs = std::array<uint8_t, 3 * kMaxCosGroups>;

// How one wait call ended: an interrupt, or a failure with its error code.
struct WaitResult
{
    bool interrupted = false;
    uint32_t error = 0;
    CosInputs inputs{};

    static WaitResult Failed(uint32_t error) { return {false, error, {}}; }
};

// At most one wait is pending at a time; a second one fails with EBUSY.
// Thread-safe. Owned through a shared_ptr: a wait holds its waits alive for
// as long as it blocks, without the bank's lock, so replacing the card
// cannot pull them from under it.
class InterruptWaits
{
public:
    virtual ~InterruptWaits() = default;

    // groups: the change-of-state port groups whose inputs the caller wants
    // with the interrupt (none for a generic wait).
    virtual WaitResult Wait(uint32_t groups) = 0;
    virtual bool WaitPending() const = 0;
    // Interrupts handed to successful waits so far.
    virtual uint64_t Delivered() const = 0;
};

} // namespace keldro
