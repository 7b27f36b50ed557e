/*
 * Sends every register access of a card through one bounds check and then to a virtual hook. Read
 * and Write test the offset against the window's register file; ReadRegister and WriteRegister,
 * which a kind may override, run only once it fits. Registers alone maps a window to its storage,
 * so sizes, checks and default accesses always agree.
 */
#include "Card.h"

#include <utility>

namespace sim {

std::optional<Window> WindowOfBar(uint8_t bar)
{
    switch (bar) {
    case 1:
        return Window::Bar1;
    case 2:
        return Window::Io;
    case 3:
        return Window::Bar3;
    default:
        return std::nullopt;
    }
}

Card::Card(const CardSetup &setup, CardKind kind, uint32_t ioSize)
    : name_(setup.name), deviceId_(setup.deviceId), base_(setup.base), kind_(kind),
      faults_(setup.faults), io_(ioSize)
{
}

uint32_t Card::WindowSize(Window window) const
{
    return Registers(window).size();
}

// With base 0xFFFFFFC0 and a 0x40-byte window the end is 0x100000000, so 0xFFFFFFFF is still held;
// in 32 bits the end would be 0 and no address would match.
bool Card::HoldsAddress(uint32_t address)
{
    // 64-bit end: a window at the top of the address space must not wrap.
    return address >= base_ && uint64_t{address} < uint64_t{base_} + io_.size();
}

uint32_t Card::Read(Window window, uint32_t offset, Width width)
{
    if (!Registers(window).Fits(offset, width)) {
        return AllOnes(width);
    }
    return ReadRegister(window, offset, width);
}

bool Card::Write(Window window, uint32_t offset, Width width, uint32_t value)
{
    if (!Registers(window).Fits(offset, width)) {
        return false;
    }
    WriteRegister(window, offset, width, value);
    return true;
}

uint32_t Card::ReadRegister(Window window, uint32_t offset, Width width)
{
    return Registers(window).Load(offset, width);
}

void Card::WriteRegister(Window window, uint32_t offset, Width width, uint32_t value)
{
    Registers(window).Store(offset, width, value);
}

RegisterFile &Card::Registers(Window window)
{
    // Borrows the const overload's switch so the mapping exists once. Casting const away is sound
    // because this object is itself non-const here.
    return const_cast<RegisterFile &>(std::as_const(*this).Registers(window));
}

const RegisterFile &Card::Registers(Window window) const
{
    switch (window) {
    case Window::Bar1:
        return bar1_;
    case Window::Bar3:
        return bar3_;
    case Window::Io:
        // Leaves the switch for the return below, which gives every path a register file.
        break;
    }
    return io_;
}

} // namespace sim
