// A check plan: a TOML file that lists, card by card, named checks to run
// through the library's KELDRO functions (docs/keldro-cards.md has the
// format). Read whole and checked before anything runs.
#pragma once

#include "CardCalls.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace keldrocards {

// A plan that cannot be read: "PLAN:LINE: what is wrong".
class PlanError : public std::runtime_error
{
public:
    PlanError(const std::string &file, uint32_t line, const std::string &what)
        : std::runtime_error(file + (line != 0 ? ":" + std::to_string(line) : "") + ": " + what),
          line_(line)
    {
    }
    uint32_t line() const { return line_; }

private:
    uint32_t line_;
};

struct PlanWrite
{
    RegisterAccess access;
    uint32_t offset = 0;
    uint32_t value = 0;
};

struct PlanCheck
{
    enum class Kind { Write, Read, Interrupts, Samples, WatchdogCheck, WatchdogTest };

    Kind kind = Kind::Write;
    std::string name;
    uint32_t line = 0;

    PlanWrite write; // Write: the write; Read: access and offset
    uint32_t expect = 0;
    uint32_t mask = 0xFFFFFFFF;

    std::optional<PlanWrite> raise;              // the write that makes the card interrupt
    uint64_t interrupts = 0;                     // Interrupts: how many, exactly
    double withinSeconds = 5.0;                  // Interrupts, Samples
    std::vector<std::array<uint8_t, 3>> samples; // Samples: A, B, C of each group
    double toleranceMs = 250.0;                  // WatchdogTest
};

// A plan's [[card]]: by PCI address, name or number, and its checks.
struct PlanCard
{
    std::string pci; // canonical, "0000:00:04.0"
    std::string name;
    std::optional<int32_t> number;
    bool acceptRestart = false;
    uint32_t line = 0;
    std::vector<PlanCheck> checks;

    // How the plan named it: "pci 0000:00:04.0", "\"Sim Relay Output\"", "4".
    std::string Label() const;
};

struct Plan
{
    std::string path;
    std::optional<std::string> bank; // as a path from here; nothing: the default lookup
    uint32_t bankLine = 0;
    std::vector<PlanCard> cards;

    std::size_t CheckCount() const;
};

// Throws PlanError for a file that cannot be read, TOML it cannot parse,
// an unknown key, a value of the wrong type or range, a check of no kind
// or of two.
Plan ReadPlan(const std::string &path);

// The kind as plans and results name it: "write", "read", "interrupts",
// "samples", "watchdog check", "watchdog test".
const char *KindName(PlanCheck::Kind kind);

} // namespace keldrocards
