/*
 * Turns PCI addresses into text and back. The parser checks the length and the separators first,
 * so that Hex gets only non-empty pieces of known length, then checks the ranges of the numbers.
 */
#include "PciAddress.h"

#include <cstdio>

namespace keldro::pci {
namespace {

// Has no overflow check: the parser passes at most eight digits, which fill 32 bits.
std::optional<unsigned> Hex(std::string_view digits)
{
    unsigned value = 0;
    for (const char c : digits) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

std::string PciAddress::Text() const
{
    char text[24];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", unsigned{domain}, unsigned{bus},
                  unsigned{device}, unsigned{function});
    return text;
}

std::optional<PciAddress> ParsePciAddress(std::string_view text)
{
    // DDDD:BB:DD.F, with up to DDDDDDDD
    const std::size_t colon = text.find(':');
    // A missing colon gives npos, which is above 8. For "0000:00:04.0" the colon is at 4 and the
    // size 12, so the other separators are at 7 and 10.
    if (colon < 4 || colon > 8 || text.size() != colon + 8 || text[colon + 3] != ':' ||
        text[colon + 6] != '.') {
        return std::nullopt;
    }
    const auto domain = Hex(text.substr(0, colon));
    const auto bus = Hex(text.substr(colon + 1, 2));
    const auto device = Hex(text.substr(colon + 4, 2));
    const auto function = Hex(text.substr(colon + 7, 1));
    if (!domain || !bus || !device || !function || *device > 0x1F || *function > 7) {
        return std::nullopt;
    }
    return PciAddress{*domain, static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device),
                      static_cast<uint8_t>(*function)};
}

} // namespace keldro::pci
