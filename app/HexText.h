// Hexadecimal texts as the window shows them.
#pragma once

#include <QString>

#include <cstdint>

// Upper-case digits without prefix, zero-padded to at least minDigits; a value
// that needs more digits is shown whole.
inline QString Hex(uint32_t value, int minDigits)
{
    return QString::number(value, 16).toUpper().rightJustified(minDigits, u'0');
}
