#include "BankChecks.h"

#include "BankKeys.h"
#include "Catalogue.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace keldro {
namespace {

// An I/O range the port edition's InPortB reaches, for the overlap check.
struct Range
{
    uint64_t start;
    uint64_t end; // one past
    std::size_t card;
};

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

void CheckOverlaps(const BankSetup &bank)
{
    // Ranges known from the file. A PCI card's own I/O BAR is known only
    // once the card is first used.
    std::vector<Range> ranges;
    for (std::size_t index = 0; index < bank.cards.size(); ++index) {
        const CardSetup &card = bank.cards[index];
        if (const auto size = catalogue::IoSizeInFile(card)) {
            ranges.push_back({card.base, uint64_t{card.base} + *size, index});
        }
    }
    for (std::size_t index = 0; index < bank.cards.size(); ++index) {
        const CardSetup &card = bank.cards[index];
        for (const Range &range : ranges) {
            if (range.card == index || card.base < range.start || card.base >= range.end) {
                continue;
            }
            const CardSetup &other = bank.cards[range.card];
            if (card.device == nullptr && other.device == nullptr) {
                continue; // simulated cards may share addresses, as they always could
            }
            if (card.device != nullptr && !card.device->baseGiven) {
                continue;
            }
            // At the line of the real card of the two.
            const CardSetup &real = card.device != nullptr ? card : other;
            FailAt(real.device->line,
                   "base " + Hex(card.base) + " of card " + std::to_string(index) +
                       " lies in the I/O range of card " + std::to_string(range.card) + " (" +
                       Hex(range.start) + " to " + Hex(range.end - 1) + ")");
        }
    }
}

// Two cards on one device would step on each other's registers and waits.
void CheckDuplicates(const BankSetup &bank)
{
    for (std::size_t index = 0; index < bank.cards.size(); ++index) {
        const DeviceSetup *device = bank.cards[index].device.get();
        if (device == nullptr) {
            continue;
        }
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            const DeviceSetup *other = bank.cards[earlier].device.get();
            if (other != nullptr && other->identity == device->identity) {
                FailAt(device->line, "card " + std::to_string(index) + " names the same " +
                                         device->identity + " as card " + std::to_string(earlier));
            }
        }
    }
}

} // namespace

void CheckBank(const BankSetup &bank, const std::optional<std::string> &untrusted)
{
    const bool onThisMachine = std::ranges::any_of(
        bank.cards, [](const CardSetup &card) { return card.device != nullptr; });
    if (!onThisMachine) {
        return;
    }
    if (untrusted) {
        FailAt(0, *untrusted);
    }
    CheckDuplicates(bank);
    CheckOverlaps(bank);
}

} // namespace keldro
