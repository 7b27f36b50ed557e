#include "BankChecks.h"

#include "BankKeys.h"
#include "Catalogue.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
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

// The folder that holds a file, following the file's links.
std::string FolderOf(const std::string &path)
{
    char resolved[PATH_MAX];
    std::string full = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    const auto slash = full.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : full.substr(0, slash);
}

// what: "the file", or "its folder FOLDER"; the message already names the
// bank file.
std::optional<std::string> LooseBecause(const std::string &path, const std::string &what)
{
    struct stat info
    {
    };
    if (stat(path.c_str(), &info) != 0) {
        return "cannot check " + what + ": " + std::strerror(errno);
    }
    if (info.st_uid != 0 && info.st_uid != getuid()) {
        return what + " is owned by another user; a bank file that names real devices must be "
                      "owned by you or root";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return what +
               " is writable by group or others; a bank file that names real devices must not "
               "be (run chmod go-w on it)";
    }
    return std::nullopt;
}

void CheckTrust(const std::string &path)
{
    const std::string folder = FolderOf(path);
    for (const auto &[file, what] :
         {std::pair{path, std::string("the file")}, std::pair{folder, "its folder " + folder}}) {
        if (auto loose = LooseBecause(file, what)) {
            FailAt(0, *loose);
        }
    }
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

} // namespace

void CheckBank(const BankSetup &bank, const std::string &path)
{
    const bool onThisMachine = std::ranges::any_of(
        bank.cards, [](const CardSetup &card) { return card.device != nullptr; });
    if (!onThisMachine) {
        return;
    }
    CheckTrust(path);
    CheckOverlaps(bank);
}

} // namespace keldro
