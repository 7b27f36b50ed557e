/*
 * Keeps a change-of-state card's ports as bytes in the I/O window and turns changes to them into
 * interrupts. Accesses are split into bytes, and KindAt sorts each into port, unused or plain. A
 * write stores its bytes first, then hands the line a snapshot of the card's ports in one call,
 * along with whether to raise. Other windows go straight to the base class.
 */
#include "CosCard.h"

namespace keldro::sim {
namespace {

constexpr uint32_t kPortsPerGroup = 3;

uint8_t ByteOf(uint32_t value, uint32_t index)
{
    return static_cast<uint8_t>(value >> (8 * index));
}

} // namespace

CosCard::CosCard(const CardSetup &setup, int groups)
    : SimulatedCard(setup, CardKind::ChangeOfState, kIoSize), groups_(groups)
{
    const uint32_t maskOffset = groups_ <= kMostGroupsWithMask ? kMaskRegister : kEnableRegister;
    const uint8_t reset = groups_ <= kMostGroupsWithMask ? 0xFF : 0x00;
    Registers(Window::Io).Store(maskOffset, Width::Byte, reset);
    // The line starts with all inputs at 0xFF but the port registers start at 0, so this brings
    // them in step without raising an interrupt.
    interrupts().line().SetInputs(Inputs(), false);
}

void CosCard::DriveInputs(int group, uint8_t a, uint8_t b, uint8_t c)
{
    RegisterFile &io = Registers(Window::Io);
    const uint32_t base = kGroupStride * static_cast<uint32_t>(group);
    io.Store(base + 0, Width::Byte, a);
    io.Store(base + 1, Width::Byte, b);
    io.Store(base + 2, Width::Byte, c);
    interrupts().line().SetInputs(Inputs(), true);
}

uint32_t CosCard::ReadRegister(Window window, uint32_t offset, Width width)
{
    if (window != Window::Io) {
        return SimulatedCard::ReadRegister(window, offset, width);
    }
    uint32_t value = 0;
    // Highest byte first, so the lowest offset lands in the low bits: ports 0x11, 0x22, 0x33 read
    // as four bytes give 0x00332211.
    for (uint32_t i = static_cast<uint32_t>(width); i-- > 0;) {
        const uint32_t at = offset + i;
        const uint32_t byte =
            KindAt(at) == ByteKind::Unused ? 0 : Registers(window).Load(at, Width::Byte);
        value = (value << 8) | byte;
    }
    return value;
}

void CosCard::WriteRegister(Window window, uint32_t offset, Width width, uint32_t value)
{
    if (window != Window::Io) {
        SimulatedCard::WriteRegister(window, offset, width, value);
        return;
    }
    RegisterFile &io = Registers(window);
    bool portWritten = false;
    bool raise = false;
    for (uint32_t i = 0; i < static_cast<uint32_t>(width); ++i) {
        const uint32_t at = offset + i;
        const uint8_t byte = ByteOf(value, i);
        switch (KindAt(at)) {
        case ByteKind::Unused:
            continue;
        case ByteKind::Port:
            portWritten = true;
            // Must compare before the store below overwrites the old value; once true, raise stays
            // true for the whole access.
            raise = raise || (byte != io.Load(at, Width::Byte) && Unmasked(at / kGroupStride));
            break;
        case ByteKind::Plain:
            break;
        }
        io.Store(at, Width::Byte, byte);
    }
    // One access is one change of state, however many ports it covers.
    if (portWritten) {
        // A masked or unchanged write raises nothing, but later interrupts still carry the
        // refreshed inputs.
        interrupts().line().SetInputs(Inputs(), raise);
    }
}

CosCard::ByteKind CosCard::KindAt(uint32_t offset) const
{
    // Offset 0x0B falls in group 2, so it is plain and can hold the mask on a 2-group card, but is
    // unused on a 3-group one.
    if (offset / kGroupStride >= static_cast<uint32_t>(groups_)) {
        return ByteKind::Plain;
    }
    return offset % kGroupStride < kPortsPerGroup ? ByteKind::Port : ByteKind::Unused;
}

bool CosCard::Unmasked(uint32_t group) const
{
    const RegisterFile &io = Registers(Window::Io);
    if (groups_ <= kMostGroupsWithMask) {
        // The two registers have opposite senses: mask 0xFE leaves only group 0 unmasked, while
        // enable 0x01 does the same below.
        return ((io.Load(kMaskRegister, Width::Byte) >> group) & 1u) == 0;
    }
    return ((io.Load(kEnableRegister, Width::Byte) >> group) & 1u) != 0;
}

CosInputs CosCard::Inputs() const
{
    CosInputs inputs;
    inputs.fill(0xFF);
    const RegisterFile &io = Registers(Window::Io);
    for (uint32_t group = 0; group < static_cast<uint32_t>(groups_); ++group) {
        for (uint32_t port = 0; port < kPortsPerGroup; ++port) {
            // Drops each group's fourth byte: group 1's port C goes from offset 6 to index 5.
            // Entries of absent groups stay 0xFF.
            inputs[kPortsPerGroup * group + port] =
                static_cast<uint8_t>(io.Load(kGroupStride * group + port, Width::Byte));
        }
    }
    return inputs;
}

} // namespace keldro::sim
