/*
 * Builds the short texts the commands show for numbers, sizes, BARs and interrupts. The list
 * functions assemble their lines from the smaller ones, such as Size and PinName. A question mark
 * stands for a fact that is unknown, as distinct from "none".
 */
#include "Text.h"

#include <cstdio>

namespace keldrocards {
namespace {

std::string Format(const char *format, uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Vectors(const std::optional<uint32_t> &vectors)
{
    if (!vectors) {
        return "?";
    }
    return *vectors == 0 ? "none" : std::to_string(*vectors);
}

} // namespace

std::string Hex4(uint32_t value)
{
    return Format("%04x", value);
}

std::string Hex6(uint32_t value)
{
    return Format("%06x", value);
}

std::string Size(uint64_t bytes)
{
    static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Divides only while nothing is lost: 1048576 becomes 1024, then 1, giving "1 MiB", but 1536
    // leaves a remainder of 512 and stays "1536 B". Zero stays "0 B".
    while (unit + 1 < std::size(kUnits) && bytes >= 1024 && bytes % 1024 == 0) {
        bytes /= 1024;
        ++unit;
    }
    return std::to_string(bytes) + " " + kUnits[unit];
}

const char *PinName(uint8_t pin)
{
    static constexpr const char *kPins[] = {"none", "A", "B", "C", "D"};
    // Pin values above 4 lie outside the table and give "?".
    return pin < std::size(kPins) ? kPins[pin] : "?";
}

std::string BarsText(const std::vector<Bar> &bars)
{
    if (bars.empty()) {
        return "no BARs";
    }
    std::string text;
    for (const Bar &bar : bars) {
        if (!text.empty()) {
            text += ", ";
        }
        text +=
            "BAR" + std::to_string(bar.index) + (bar.io ? " I/O " : " memory ") + Size(bar.size);
        if (bar.is64) {
            text += " 64-bit";
        }
        if (bar.prefetchable) {
            text += " prefetchable";
        }
    }
    return text;
}

std::string InterruptsText(const Interrupts &interrupts)
{
    return std::string("INTx ") + (interrupts.pin ? PinName(*interrupts.pin) : "?") + ", MSI " +
           Vectors(interrupts.msiVectors) + ", MSI-X " + Vectors(interrupts.msixVectors);
}

} // namespace keldrocards
