// keldro-sim's side of the control socket: finding the programs that serve
// one, and one request to one of them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace keldrosim {

// A fault the user is told about, with the exit status to end with.
struct ToolError : std::runtime_error
{
    ToolError(const std::string &message, int exitStatus)
        : std::runtime_error(message), status(exitStatus)
    {
    }
    int status;
};

inline constexpr int kRefused = 1;     // the program answered ERROR
inline constexpr int kUnreachable = 2; // no program, or not the one asked for

struct Program
{
    pid_t pid = 0;
    std::string name;
};

// Every running program with the simulated library's socket open for this
// user, by process id. Sockets left by programs that are gone are removed.
std::vector<Program> FindPrograms();

// The program to talk to: the one with pid when given, else the only one
// running; several or none end with a ToolError that lists what there is.
Program ChooseProgram(std::optional<pid_t> pid);

struct Reply
{
    std::vector<std::string> lines; // the data lines, without their "- "
    std::string summary;            // what followed "OK "
};

// Sends one request line; an ERROR answer becomes a ToolError.
Reply Ask(pid_t pid, const std::string &request);

} // namespace keldrosim
