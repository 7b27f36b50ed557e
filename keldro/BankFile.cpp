// Reading a bank file: TOML, checked strictly so a typo is reported rather
// than silently giving a different bank.
#include "BankChecks.h"
#include "BankKeys.h"
#include "Catalogue.h"
#include "Control.h"
#include "Descriptor.h"
#include "Text.h"
#include "Toml.h"
#include "TrustedPath.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace keldro {
namespace {

constexpr std::size_t kMaxNameLength = 255;
// Odd counts stay testable; a count no bench holds is a typo, and one that
// sized a program's card table would exhaust its memory.
constexpr int64_t kMaxCardCount = 65536;
// Far beyond any hand-written bank; what is larger is not a bank file.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

std::string Name(const toml::node &node)
{
    const auto *value = node.as_string();
    const std::size_t length = value != nullptr ? DecodeUtf8(value->get()).size() : 0;
    if (length < 1 || length > kMaxNameLength) {
        Fail(node, "'name' must be a string of 1 to 255 characters");
    }
    return value->get();
}

CardSetup ReadCard(const toml::table &table)
{
    CardSetup card;
    CommonKeys given;
    catalogue::CardKeys parts;
    for (const auto &[key, node] : InFileOrder(table)) {
        if (key == "name") {
            card.name = Name(*node);
            given.name = true;
        } else if (key == "device") {
            card.deviceId = Unsigned32(*node, key);
            given.device = true;
        } else if (key == "base") {
            card.base = Unsigned32(*node, key);
            given.base = true;
        } else if (key == "query_fails") {
            card.faults.queryFails = Boolean(*node, key);
        } else if (key == "name_size") {
            card.faults.reportedNameSize = Unsigned32(*node, key);
        } else if (!parts.Read(key, *node)) {
            Fail(*node, "unknown key '" + std::string(key) + "' in [[card]]");
        }
    }
    parts.Finish(table, given, card);
    return card;
}

std::vector<CardSetup> ReadCards(const toml::node &node)
{
    const auto *array = node.as_array();
    if (array == nullptr || !array->is_array_of_tables()) {
        Fail(node, "'card' must be a list of tables, each written [[card]]");
    }
    std::vector<CardSetup> cards;
    for (const toml::node &element : *array) {
        cards.push_back(ReadCard(*element.as_table()));
    }
    return cards;
}

BankSetup ReadBank(const toml::table &root)
{
    BankSetup bank;
    for (const auto &[key, node] : InFileOrder(root)) {
        if (key == "card_count") {
            bank.reportedCardCount =
                static_cast<int32_t>(Integer(*node, key, std::numeric_limits<int32_t>::min(),
                                             kMaxCardCount, "-2147483648 to 65536"));
        } else if (key == "card") {
            bank.cards = ReadCards(*node);
        } else if (key == "control_socket") {
            bank.controlSocket = Boolean(*node, key);
        } else if (key == "allow_reboot") {
            bank.allowReboot = Boolean(*node, key);
        } else {
            Fail(*node, "unknown key '" + std::string(key) + "'");
        }
    }
    return bank;
}

// Reads the whole file into text, or says why not, and tells why the path to
// it is not to be trusted, if it is not. Only a regular file is opened, and
// without blocking: a FIFO or a device named by mistake neither holds the
// program up at its start, nor feeds it without end, nor acts on being
// opened; the file checked is the file read. A file that cannot be reached
// says what stops it, so that a bank the user may not read is not mistaken
// for no bank.
std::optional<std::string> ReadSmallFile(const std::string &path, std::string &text,
                                         std::optional<std::string> &untrusted)
{
    OpenedFile opened = OpenCheckingPath(path);
    if (!opened.file.valid()) {
        if (opened.notRegular != nullptr) {
            return opened.notRegular;
        }
        return "cannot read the file: " + opened.unreachable;
    }
    untrusted = std::move(opened.untrusted);
    return ReadOpenedFile(opened.file, kMaxFileSize, text);
}

// The parser quotes what it saw, and keys and paths may hold any character:
// control characters become '?' so that the error stays one line.
std::string OneLine(std::string text)
{
    std::ranges::replace_if(
        text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
    return text;
}

} // namespace

std::optional<BankSetup> LoadBankFile(const std::string &path, std::string &error)
{
    std::string text;
    // Whether the path must be trusted is known only once the file is read.
    std::optional<std::string> untrusted;
    if (const auto fault = ReadSmallFile(path, text, untrusted)) {
        error = OneLine("libKELDRO: " + path + ": " + *fault);
        return std::nullopt;
    }
    return LoadBankText(text, path, untrusted, error);
}

std::optional<BankSetup> LoadBankText(std::string_view text, const std::string &path,
                                      const std::optional<std::string> &untrusted,
                                      std::string &error)
{
    const std::string prefix = "libKELDRO: " + path + ":";
    if (text.size() > kMaxFileSize) {
        error = OneLine(prefix + " larger than 1 MiB");
        return std::nullopt;
    }
    try {
        BankSetup bank = ReadBank(toml::parse(ParsableToml(text), path));
        CheckBank(bank, untrusted);
        return bank;
    } catch (const toml::parse_error &fault) {
        error = prefix + std::to_string(fault.source().begin.line) + ": " +
                std::string(fault.description());
    } catch (const TomlFault &) {
        error = prefix + " not TOML that can be read (the parser lost its place)";
    } catch (const KeyFault &fault) {
        error =
            prefix + (fault.line > 0 ? std::to_string(fault.line) + ":" : "") + " " + fault.message;
    }
    error = OneLine(std::move(error));
    return std::nullopt;
}

} // namespace keldro
