/*
 * Turns nodes of the parsed TOML tree into checked C++ values, or throws KeyFault with the line to
 * report. The typed readers go through Fail, which takes the line from the node, to FailAt, where
 * the throw happens; LoadBankFile catches it and builds the error text. Text and Array return
 * references into the tree, so the tree must outlive them.
 */
#include "BankKeys.h"

#include <algorithm>
#include <limits>

namespace keldro {

void FailAt(toml::source_index line, std::string message)
{
    throw KeyFault{line, std::move(message)};
}

void Fail(const toml::node &node, std::string message)
{
    FailAt(node.source().begin.line, std::move(message));
}

std::string Quoted(std::string_view key)
{
    return "'" + std::string(key) + "'";
}

int64_t Integer(const toml::node &node, std::string_view key, int64_t low, int64_t high,
                std::string_view range)
{
    // Null for every other TOML type, so 5.0 or "5" is refused rather than converted.
    const auto *value = node.as_integer();
    if (value == nullptr || value->get() < low || value->get() > high) {
        Fail(node, Quoted(key) + " must be an integer from " + std::string(range));
    }
    return value->get();
}

uint32_t Unsigned32(const toml::node &node, std::string_view key)
{
    // The range is checked in 64 bits before the cast, so 4294967296 is refused instead of
    // wrapping to 0.
    return static_cast<uint32_t>(
        Integer(node, key, 0, std::numeric_limits<uint32_t>::max(), "0 to 0xFFFFFFFF"));
}

bool Boolean(const toml::node &node, std::string_view key)
{
    const auto *value = node.as_boolean();
    if (value == nullptr) {
        Fail(node, Quoted(key) + " must be true or false");
    }
    return value->get();
}

const std::string &Text(const toml::node &node, std::string_view key, std::string_view what)
{
    const auto *value = node.as_string();
    if (value == nullptr) {
        Fail(node, Quoted(key) + " must be " + std::string(what));
    }
    return value->get();
}

const toml::array &Array(const toml::node &node, std::string_view key, std::string_view what)
{
    const auto *array = node.as_array();
    if (array == nullptr) {
        Fail(node, Quoted(key) + " must be " + std::string(what));
    }
    return *array;
}

std::vector<std::pair<std::string_view, const toml::node *>> InFileOrder(const toml::table &table)
{
    std::vector<std::pair<std::string_view, const toml::node *>> entries;
    for (const auto &[key, node] : table) {
        entries.emplace_back(key.str(), &node);
    }
    // toml++ iterates a table by key, not by position. Entries on one line, as in an inline table,
    // compare equal and keep that key order.
    std::ranges::stable_sort(entries, [](const auto &a, const auto &b) {
        return a.second->source().begin.line < b.second->source().begin.line;
    });
    return entries;
}

} // namespace keldro
