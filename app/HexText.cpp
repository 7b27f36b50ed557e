/*
 * Parses typed hexadecimal digit by digit into 32 bits; HexToInt wraps HexValue and turns an
 * absent result into an error for the user.
 */
#include "HexText.h"

#include "ErrorReport.h"

namespace {

constexpr int MaxSignificantDigits = 8;

// 0 to 15 for an ASCII hexadecimal digit, -1 for anything else.
int DigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

} // namespace

std::optional<uint32_t> HexValue(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    uint32_t value = 0;
    int significant = 0;
    for (const QChar c : text) {
        const int digit = DigitValue(c.unicode());
        if (digit < 0)
            return std::nullopt;
        // Leading zeros do not count: "00000000FF" has two significant digits and gives 255, while
        // "123456789" is refused at the ninth.
        if (significant > 0 || digit != 0)
            ++significant;
        // Checked before shifting: a ninth digit would push bits out.
        if (significant > MaxSignificantDigits)
            return std::nullopt;
        // Each digit moves the earlier ones up four bits: "1aF" goes 1, 26, 431.
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

uint32_t HexToInt(QStringView text)
{
    if (const std::optional<uint32_t> value = HexValue(text))
        return *value;
    QString message = QStringLiteral("'$");
    message += text;
    message += QStringLiteral("' is not a valid integer value");
    throw HandlerError(message);
}
