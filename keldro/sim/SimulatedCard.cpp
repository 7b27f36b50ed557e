/*
 * Routes each access to a card through three steps. Read and Write turn the BAR into a window,
 * ReadWindow and WriteWindow check the range, and the virtual ReadRegister and WriteRegister do
 * the work, by default on plain storage. Overrides therefore never see an access that runs past
 * its window, provided callers enter by the public methods.
 */
#include "SimulatedCard.h"

#include <utility>

namespace keldro::sim {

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

SimulatedCard::SimulatedCard(const CardSetup &setup, CardKind kind, uint32_t ioSize)
    : Card(setup), kind_(kind), io_(ioSize)
{
}

uint32_t SimulatedCard::WindowSize(Window window) const
{
    return Registers(window).size();
}

bool SimulatedCard::HoldsAddress(uint32_t address)
{
    // 64-bit end: a window at the top of the address space must not wrap.
    return address >= base() && uint64_t{address} < uint64_t{base()} + io_.size();
}

uint32_t SimulatedCard::Read(Bar bar, uint32_t offset, Width width)
{
    // No BAR at all means the I/O window, which BAR 2 also reaches.
    const std::optional<Window> window = bar ? WindowOfBar(*bar) : Window::Io;
    // An unknown BAR reads like an access that does not fit: a byte read gives 0xFF.
    return window ? ReadWindow(*window, offset, width) : AllOnes(width);
}

bool SimulatedCard::Write(Bar bar, uint32_t offset, Width width, uint32_t value)
{
    const std::optional<Window> window = bar ? WindowOfBar(*bar) : Window::Io;
    return window && WriteWindow(*window, offset, width, value);
}

uint32_t SimulatedCard::ReadWindow(Window window, uint32_t offset, Width width)
{
    // The whole access must fit: two bytes at 0x1F of a 32-byte window would end at 0x21, so they
    // read as 0xFFFF.
    if (!Registers(window).Fits(offset, width)) {
        return AllOnes(width);
    }
    return ReadRegister(window, offset, width);
}

bool SimulatedCard::WriteWindow(Window window, uint32_t offset, Width width, uint32_t value)
{
    if (!Registers(window).Fits(offset, width)) {
        return false;
    }
    WriteRegister(window, offset, width, value);
    return true;
}

bool SimulatedCard::Abort()
{
    const auto wait = interrupts_.line().Abort();
    if (wait == InterruptLine::AbortResult::Refused) {
        return false; // a refused abort changes nothing at all
    }
    // Called on its own line because inside the || below it would be skipped whenever a wait had
    // been aborted.
    const bool handling = EndHandling();
    return wait == InterruptLine::AbortResult::Aborted || handling;
}

uint32_t SimulatedCard::ReadRegister(Window window, uint32_t offset, Width width)
{
    return Registers(window).Load(offset, width);
}

void SimulatedCard::WriteRegister(Window window, uint32_t offset, Width width, uint32_t value)
{
    Registers(window).Store(offset, width, value);
}

RegisterFile &SimulatedCard::Registers(Window window)
{
    // as_const selects the const overload, without which this would call itself forever. Casting
    // const away is valid because this object is not const here.
    return const_cast<RegisterFile &>(std::as_const(*this).Registers(window));
}

const RegisterFile &SimulatedCard::Registers(Window window) const
{
    switch (window) {
    case Window::Bar1:
        return bar1_;
    case Window::Bar3:
        return bar3_;
    case Window::Io:
        break;
    }
    return io_;
}

} // namespace keldro::sim
