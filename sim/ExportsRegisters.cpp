// Register access: the port edition's I/O window and the BAR edition's BARs.
//
// Reads that reach no register (bad card, past a window's end, bad BAR)
// return all ones of their width, as a floating bus would; writes that
// reach none change nothing and return 0. Writes that land return 1.
#include "Exports.h"

#include <optional>

using namespace sim;

namespace {

// Holds the bank's lock from finding the card to the end of the read, so the card cannot be
// replaced in between. Callers must not hold that lock already.
uint32_t ReadCard(int32_t card, std::optional<Window> window, uint32_t offset, Width width)
{
    // Answers a bad BAR without taking the lock, and makes the dereference of window below valid.
    if (!window) {
        return AllOnes(width);
    }
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    // Card::Read gives the same all ones for an offset that does not fit, so a caller cannot tell
    // a bad card from a bad offset.
    return found != nullptr ? found->Read(*window, offset, width) : AllOnes(width);
}

uint32_t WriteCard(int32_t card, std::optional<Window> window, uint32_t offset, Width width,
                   uint32_t value)
{
    if (!window) {
        return 0;
    }
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    // The && keeps Write from running on a null card; a missing card and an access that does not
    // fit both become 0.
    return found != nullptr && found->Write(*window, offset, width, value) ? 1 : 0;
}

} // namespace

extern "C" {

// Port edition.

uint16_t KELDRO_CALL RelInPortB(int32_t card, uint32_t offset)
{
    Log("RelInPortB", card, offset);
    // The result type is wider than the access: a byte read that reaches no register returns
    // 0x00FF, not 0xFFFF.
    return static_cast<uint16_t>(ReadCard(card, Window::Io, offset, Width::Byte));
}

uint16_t KELDRO_CALL RelInPort(int32_t card, uint32_t offset)
{
    Log("RelInPort", card, offset);
    return static_cast<uint16_t>(ReadCard(card, Window::Io, offset, Width::Word));
}

uint32_t KELDRO_CALL RelInPortL(int32_t card, uint32_t offset)
{
    Log("RelInPortL", card, offset);
    return ReadCard(card, Window::Io, offset, Width::Long);
}

uint32_t KELDRO_CALL RelOutPortB(int32_t card, uint32_t offset, uint32_t value)
{
    Log("RelOutPortB", card, offset, value);
    // The value goes down at its full 32 bits with the width beside it; nothing is trimmed at this
    // level.
    return WriteCard(card, Window::Io, offset, Width::Byte, value);
}

uint32_t KELDRO_CALL RelOutPort(int32_t card, uint32_t offset, uint32_t value)
{
    Log("RelOutPort", card, offset, value);
    return WriteCard(card, Window::Io, offset, Width::Word, value);
}

uint32_t KELDRO_CALL RelOutPortL(int32_t card, uint32_t offset, uint32_t value)
{
    Log("RelOutPortL", card, offset, value);
    return WriteCard(card, Window::Io, offset, Width::Long, value);
}

// An absolute address: the first card whose I/O window holds it answers.
uint16_t KELDRO_CALL InPortB(uint32_t address)
{
    Log("InPortB", address);
    // Takes the lock itself instead of using ReadCard, because the card is found by address and
    // must stay valid through the read.
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAtAddress(address);
    const uint32_t value = found != nullptr
                               ? found->Read(Window::Io, address - found->base(), Width::Byte)
                               : AllOnes(Width::Byte);
    return static_cast<uint16_t>(value);
}

// BAR edition.

uint8_t KELDRO_CALL InBAR8(int32_t card, uint8_t bar, uint32_t offset)
{
    // Logged before the BAR is translated, so a call with a bad BAR still enters the journal.
    Log("InBAR8", card, bar, offset);
    // BAR 2 maps to the I/O window, so bar 2 reads the same register as RelInPortB at that offset.
    return static_cast<uint8_t>(ReadCard(card, WindowOfBar(bar), offset, Width::Byte));
}

uint16_t KELDRO_CALL InBAR16(int32_t card, uint8_t bar, uint32_t offset)
{
    Log("InBAR16", card, bar, offset);
    // A BAR such as 4 has no window and yields 0xFFFF.
    return static_cast<uint16_t>(ReadCard(card, WindowOfBar(bar), offset, Width::Word));
}

uint32_t KELDRO_CALL InBAR32(int32_t card, uint8_t bar, uint32_t offset)
{
    Log("InBAR32", card, bar, offset);
    return ReadCard(card, WindowOfBar(bar), offset, Width::Long);
}

uint32_t KELDRO_CALL OutBAR8(int32_t card, uint8_t bar, uint32_t offset, uint32_t value)
{
    Log("OutBAR8", card, bar, offset, value);
    return WriteCard(card, WindowOfBar(bar), offset, Width::Byte, value);
}

uint32_t KELDRO_CALL OutBAR16(int32_t card, uint8_t bar, uint32_t offset, uint32_t value)
{
    Log("OutBAR16", card, bar, offset, value);
    return WriteCard(card, WindowOfBar(bar), offset, Width::Word, value);
}

uint32_t KELDRO_CALL OutBAR32(int32_t card, uint8_t bar, uint32_t offset, uint32_t value)
{
    Log("OutBAR32", card, bar, offset, value);
    // The whole width must fit: BAR 1 is 0x100 bytes, so a 4-byte write at 0xFC lands, while one
    // at 0xFE would end at 0x102 and returns 0 with nothing written.
    return WriteCard(card, WindowOfBar(bar), offset, Width::Long, value);
}

} // extern "C"
