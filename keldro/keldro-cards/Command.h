// What every keldro-cards command shares: the exit statuses, the fault that
// stops a command before it could check anything, and JSON output.
#pragma once

#include "Run.h"

// CLI11's string splitting, inlined here, trips GCC's -Wnull-dereference
// on std::vector's growth path: a false alarm inside the standard library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>
#pragma GCC diagnostic pop
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace keldrocards {

// One scheme for every command: 0 success (every card would work, every
// check passed), 1 failed, 2 could not run (no bank file, a usage error, a
// card missing, refused or busy).
enum class Exit { Ok = 0, Failed = 1, CouldNotRun = 2 };

// Thrown by a command that could not run: what stopped it and what the user
// can do about it. main.cpp prints both (and a JSON line under --json) and
// ends with Exit::CouldNotRun.
class CouldNotRun : public std::runtime_error
{
public:
    CouldNotRun(std::string cause, std::string fix)
        : std::runtime_error(cause), cause_(std::move(cause)), fix_(std::move(fix))
    {
    }
    const std::string &cause() const { return cause_; }
    const std::string &fix() const { return fix_; } // empty: none to give

private:
    std::string cause_;
    std::string fix_;
};

// A command's --json flag: JSON on stdout, one object per line.
void AddJsonFlag(CLI::App &command, bool &json);

// JSON on one line. Bytes that are not UTF-8 (a path, a name the machine
// gave) become U+FFFD rather than a fault: the output stays JSON.
std::string JsonText(const nlohmann::json &value);

// One JSON object on a line of its own, flushed, so a reader of a pipe sees
// each result as it comes.
void PrintJsonLine(const nlohmann::json &object);

// {"error": {"cause": ..., "fix": ...}}, the JSON form of CouldNotRun.
nlohmann::json ErrorJson(const CouldNotRun &fault);

// "0x1af4", "0x00010000": lower-case hex with the digits given.
std::string Hex(uint64_t value, int digits);

// The command families, one registration each; every command sets exit.
void AddListCommand(CLI::App &app, Exit &exit);
void AddDraftCommand(CLI::App &app, Exit &exit);
void AddCheckCommand(CLI::App &app, Exit &exit);
void AddBindCommands(CLI::App &app, Exit &exit); // bind and unbind
void AddCallCommands(CLI::App &app, Exit &exit); // read, write, wait and watchdog
void AddRunCommand(CLI::App &app, Exit &exit);   // run PLAN.toml

} // namespace keldrocards
