// Reading the keys of a bank file (TOML): the checks every part's keys
// share, and the fault they throw.
#pragma once

#include "Toml.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldro {

// A fault in the bank file at a line (0: the file as a whole); the reader
// turns it into its one-line error.
struct KeyFault
{
    toml::source_index line;
    std::string message;
};

[[noreturn]] void FailAt(toml::source_index line, std::string message);
// At the line of the node.
[[noreturn]] void Fail(const toml::node &node, std::string message);

// "'key'", as messages name keys.
std::string Quoted(std::string_view key);

// Each throws KeyFault, naming the key and what it must be, unless the node
// is what it asks for.
int64_t Integer(const toml::node &node, std::string_view key, int64_t low, int64_t high,
                std::string_view range);
uint32_t Unsigned32(const toml::node &node, std::string_view key);
bool Boolean(const toml::node &node, std::string_view key);
const std::string &Text(const toml::node &node, std::string_view key, std::string_view what);
const toml::array &Array(const toml::node &node, std::string_view key, std::string_view what);

// A table's entries in the order they appear in the file, so the first
// fault reported is the first a reader would meet.
std::vector<std::pair<std::string_view, const toml::node *>> InFileOrder(const toml::table &table);

// Which of the keys that every card has a [[card]] gave.
struct CommonKeys
{
    bool name = false;
    bool device = false;
    bool base = false;
};

// Keys a part has read from one [[card]], with their lines, in file order.
using KeyLines = std::vector<std::pair<std::string, toml::source_index>>;

} // namespace keldro
