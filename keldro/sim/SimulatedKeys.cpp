/*
 * Reads the one key simulated cards have of their own and later applies it to a card's setup. Read
 * answers false for a key it does not know and remembers the value and line of the one it does;
 * Finish then checks that the common keys are present before it touches the card.
 */
#include "SimulatedKeys.h"

#include <cmath>
#include <utility>

namespace keldro::sim {
namespace {

// Degrees Celsius as an integer or a float, or "not installed".
std::optional<double> Temperature(const toml::node &node)
{
    if (const auto *text = node.as_string(); text != nullptr && text->get() == "not installed") {
        return std::nullopt;
    }
    std::optional<double> celsius;
    if (const auto *integer = node.as_integer()) {
        celsius = static_cast<double>(integer->get());
    } else if (const auto *floating = node.as_floating_point()) {
        celsius = floating->get();
    }
    // Text, tables and other types leave celsius empty and fail here. TOML floats may be nan or
    // inf, and nan would pass the comparison, hence isfinite.
    if (!celsius || !std::isfinite(*celsius) || *celsius < -273.15) {
        Fail(node, "'temperature' must be degrees Celsius, at least -273.15, or \"not installed\"");
    }
    return celsius;
}

} // namespace

bool SimulatedKeys::Read(std::string_view key, const toml::node &node)
{
    if (key != "temperature") {
        return false;
    }
    temperature_ = Temperature(node);
    keys_.emplace_back(key, node.source().begin.line);
    return true;
}

void SimulatedKeys::Finish(const toml::table &table, const CommonKeys &given, CardSetup &card) const
{
    for (const auto &[present, key] :
         {std::pair{given.name, "name"}, std::pair{given.device, "device"},
          std::pair{given.base, "base"}}) {
        if (!present) {
            FailAt(table.source().begin.line, std::string("[[card]] has no '") + key + "'");
        }
    }
    // The outer optional says whether the key was given. Without it the card's setup keeps its
    // temperature; "not installed" overwrites that with an empty one.
    if (temperature_) {
        card.temperature = *temperature_;
    }
}

} // namespace keldro::sim
