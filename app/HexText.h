// Hexadecimal texts as the window shows them and as the user types them.
#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

// Upper-case digits without prefix, zero-padded to at least minDigits; a value
// that needs more digits is shown whole.
inline QString Hex(uint32_t value, int minDigits)
{
    return QString::number(value, 16).toUpper().rightJustified(minDigits, u'0');
}

// The value of "$" followed by text, a typed offset or datum: valid exactly
// when text is one or more ASCII hexadecimal digits of either case with at
// most eight digits after its leading zeros. Nothing otherwise: no blanks,
// signs, prefixes or other digits of Unicode are taken.
std::optional<uint32_t> HexValue(QStringView text);

// HexValue, raising HandlerError "'$<text>' is not a valid integer value"
// for a text that is not valid.
uint32_t HexToInt(QStringView text);
