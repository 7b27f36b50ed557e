// Fuzzes the conversion of typed hexadecimal texts against a plain model of
// the rule: "$" + text is valid exactly when text is one or more ASCII
// hexadecimal digits with at most eight digits after its leading zeros.
//
// The input is the text in UTF-8. Every byte outside ASCII decodes to a
// character that is no hexadecimal digit, so the model may look at the bytes.
#include "ErrorReport.h"
#include "HexText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

std::optional<uint32_t> ModelValue(std::string_view text)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string_view significant = text;
    while (!significant.empty() && significant.front() == '0')
        significant.remove_prefix(1);
    if (text.empty() || significant.size() > 8)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const std::size_t digit = digits.find(lower);
        if (digit == std::string_view::npos)
            return std::nullopt;
        value = value * 16 + digit;
    }
    return static_cast<uint32_t>(value);
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const std::optional<uint32_t> expected = ModelValue(bytes);

    Check(HexValue(text) == expected);
    try {
        const uint32_t value = HexToInt(text);
        Check(expected == value);
        // What the window shows of a value converts back to it.
        Check(HexValue(Hex(value, 8)) == value);
    } catch (const HandlerError &error) {
        Check(!expected);
        Check(error.message() ==
              QStringLiteral("'$") + text + QStringLiteral("' is not a valid integer value"));
    }
    return 0;
}
