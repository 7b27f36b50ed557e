// Register access: the port edition's I/O window and the BAR edition's BARs.
//
// Reads that reach no register (bad card, past a window's end, bad BAR)
// return all ones of their width, as a floating bus would; writes that
// reach none change nothing and return 0. Writes that land return 1.
#include "Exports.h"

using namespace keldro;

namespace {

uint32_t ReadCard(int32_t card, Bar bar, uint32_t offset, Width width)
{
    return OnCard(card, AllOnes(width),
                  [&](Card &found) { return found.Read(bar, offset, width); });
}

uint32_t WriteCard(int32_t card, Bar bar, uint32_t offset, Width width, uint32_t value)
{
    return OnCard(card, 0u,
                  [&](Card &found) { return found.Write(bar, offset, width, value) ? 1u : 0u; });
}

} // namespace

extern "C" {

// Port edition.

uint16_t KELDRO_CALL RelInPortB(int32_t card, uint32_t offset)
{
    Log("RelInPortB", card, offset);
    return static_cast<uint16_t>(ReadCard(card, kPorts, offset, Width::Byte));
}

uint16_t KELDRO_CALL RelInPort(int32_t card, uint32_t offset)
{
    Log("RelInPort", card, offset);
    return static_cast<uint16_t>(ReadCard(card, kPorts, offset, Width::Word));
}

uint32_t KELDRO_CALL RelInPortL(int32_t card, uint32_t offset)
{
    Log("RelInPortL", card, offset);
    return ReadCard(card, kPorts, offset, Width::Long);
}

uint32_t KELDRO_CALL RelOutPortB(int32_t card, uint32_t offset, uint32_t value)
{
    Log("RelOutPortB", card, offset, value);
    return WriteCard(card, kPorts, offset, Width::Byte, value);
}

uint32_t KELDRO_CALL RelOutPort(int32_t card, uint32_t offset, uint32_t value)
{
    Log("RelOutPort", card, offset, value);
    return WriteCard(card, kPorts, offset, Width::Word, value);
}

uint32_t KELDRO_CALL RelOutPortL(int32_t card, uint32_t offset, uint32_t value)
{
    Log("RelOutPortL", card, offset, value);
    return WriteCard(card, kPorts, offset, Width::Long, value);
}

// An absolute address: the first card whose I/O window holds it answers.
uint16_t KELDRO_CALL InPortB(uint32_t address)
{
    Log("InPortB", address);
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAtAddress(address);
    const auto info = found != nullptr ? found->Query() : std::nullopt;
    const uint32_t value =
        info ? found->Read(kPorts, address - info->base, Width::Byte) : AllOnes(Width::Byte);
    return static_cast<uint16_t>(value);
}

// BAR edition.

uint8_t KELDRO_CALL InBAR8(int32_t card, uint8_t bar, uint32_t offset)
{
    Log("InBAR8", card, bar, offset);
    return static_cast<uint8_t>(ReadCard(card, bar, offset, Width::Byte));
}

uint16_t KELDRO_CALL InBAR16(int32_t card, uint8_t bar, uint32_t offset)
{
    Log("InBAR16", card, bar, offset);
    return static_cast<uint16_t>(ReadCard(card, bar, offset, Width::Word));
}

uint32_t KELDRO_CALL InBAR32(int32_t card, uint8_t bar, uint32_t offset)
{
    Log("InBAR32", card, bar, offset);
    return ReadCard(card, bar, offset, Width::Long);
}

uint32_t KELDRO_CALL OutBAR8(int32_t card, uint8_t bar, uint32_t offset, uint32_t value)
{
    Log("OutBAR8", card, bar, offset, value);
    return WriteCard(card, bar, offset, Width::Byte, value);
}

uint32_t KELDRO_CALL OutBAR16(int32_t card, uint8_t bar, uint32_t offset, uint32_t value)
{
    Log("OutBAR16", card, bar, offset, value);
    return WriteCard(card, bar, offset, Width::Word, value);
}

uint32_t KELDRO_CALL OutBAR32(int32_t card, uint8_t bar, uint32_t offset, uint32_t value)
{
    Log("OutBAR32", card, bar, offset, value);
    return WriteCard(card, bar, offset, Width::Long, value);
}

} // extern "C"
