/*
 * Talks to programs that serve a control socket named after their process id in a directory
 * private to the user. Every conversation takes the same path: CheckedDirectory vets the
 * directory, Connect opens the socket, Exchange sends one line and reads until the other side
 * closes, and Parse turns the text into a Reply or a ToolError. FindPrograms does this with HELLO
 * for each socket it finds, ChooseProgram picks from that list, and Ask sends the real request
 * over a connection of its own.
 */
#include "Client.h"

#include "keldro/Descriptor.h"
#include "keldro/sim/ControlPath.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace keldrosim {
namespace {

using keldro::Descriptor;
using keldro::sim::control::SocketDirectory;
using keldro::sim::control::SocketPath;

constexpr int kTimeoutSeconds = 10;

// The socket directory, refused unless it is private to this user: a
// socket anyone else could have put there is not talked to.
std::string CheckedDirectory()
{
    const std::string directory = SocketDirectory();
    struct stat status
    {
    };
    // A missing directory gets its own message because it just means that nothing is running. Any
    // other lstat failure is left to IsPrivateDirectory to judge and explain.
    if (::lstat(directory.c_str(), &status) != 0 && errno == ENOENT) {
        throw ToolError("no program with the simulated library is running (" + directory +
                            " does not exist)",
                        kUnreachable);
    }
    std::string error;
    if (!keldro::sim::control::IsPrivateDirectory(directory, error)) {
        throw ToolError(error, kUnreachable);
    }
    return directory;
}

// A connected socket, or -1 with errno set.
int Connect(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating null, which the copy below includes. A longer
    // path is reported through errno like the system's own failures.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // The limit holds for each blocking send or receive, not for the exchange as a whole. It keeps
    // a program that is stopped or stuck from hanging the tool forever.
    const timeval timeout{kTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // close may change errno, and callers read it to tell why the connection failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The peer's close marks the end of the answer, so one connection carries one request.
std::string Exchange(int fd, const std::string &request)
{
    const std::string line = request + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the tool.
        const ssize_t count = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (count < 0) {
            throw ToolError(std::string("cannot send the request: ") + std::strerror(errno),
                            kUnreachable);
        }
        sent += static_cast<std::size_t>(count);
    }
    std::string answer;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count == 0) {
            return answer;
        }
        // What arrived before the reset is kept; Parse still refuses it if its closing OK or ERROR
        // line is missing.
        if (count < 0 && errno == ECONNRESET && !answer.empty()) {
            return answer; // closed over bytes of ours it did not read
        }
        if (count < 0) {
            throw ToolError(std::string("no answer: ") + std::strerror(errno), kUnreachable);
        }
        answer.append(buffer, static_cast<std::size_t>(count));
    }
}

// Data lines are collected until a line with OK or ERROR ends the answer. "- a", "- b", "OK 2
// cards" gives the lines "a" and "b" and the summary "2 cards".
Reply Parse(const std::string &answer)
{
    Reply reply;
    std::size_t start = 0;
    while (start < answer.size()) {
        // find gives npos for a last line without a newline; min turns that into the end of the
        // text.
        const std::size_t end = std::min(answer.find('\n', start), answer.size());
        const std::string line = answer.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("- ")) {
            reply.lines.push_back(line.substr(2));
        } else if (line == "OK" || line.starts_with("OK ")) {
            reply.summary = line.size() > 3 ? line.substr(3) : "";
            return reply;
        } else if (line.starts_with("ERROR ")) {
            throw ToolError(line.substr(6), kRefused);
        } else {
            break;
        }
    }
    // Reached for an empty answer, for data lines with no closing line, and for a line of unknown
    // form.
    throw ToolError("the program's answer was cut short or not understood", kUnreachable);
}

std::string Listing(const std::vector<Program> &programs)
{
    std::string text;
    for (const Program &program : programs) {
        text += "\n  --pid " + std::to_string(program.pid) + "  " + program.name;
    }
    return text;
}

} // namespace

std::vector<Program> FindPrograms()
{
    const std::string directory = CheckedDirectory();
    const std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) {
        throw ToolError("cannot list " + directory + ": " + std::strerror(errno), kUnreachable);
    }
    std::vector<pid_t> pids;
    while (const dirent *entry = ::readdir(listing.get())) {
        if (const pid_t pid = keldro::sim::control::PidOfSocketName(entry->d_name); pid > 0) {
            pids.push_back(pid);
        }
    }
    // readdir promises no order; sorting gives the listing a stable one.
    std::ranges::sort(pids);
    std::vector<Program> programs;
    for (const pid_t pid : pids) {
        const std::string path = SocketPath(directory, pid);
        const Descriptor socket(Connect(path));
        if (socket.get() < 0) {
            // A refused connection alone is not enough to remove the socket: signal 0 only probes
            // the process, and ESRCH says that it is gone. errno is tested before kill can
            // overwrite it.
            if (errno == ECONNREFUSED && ::kill(pid, 0) != 0 && errno == ESRCH) {
                ::unlink(path.c_str()); // left by a program that crashed
            }
            continue;
        }
        try {
            const Reply hello = Parse(Exchange(socket.get(), "HELLO"));
            // "keldro-sim <version> <pid> <program>"
            const auto nameAt = hello.summary.find(' ', hello.summary.find(' ', 11) + 1);
            programs.push_back(
                {pid, nameAt == std::string::npos ? "?" : hello.summary.substr(nameAt + 1)});
        } catch (const ToolError &) {
            // Not answering as a program of ours does: not a candidate.
        }
    }
    return programs;
}

Program ChooseProgram(std::optional<pid_t> pid)
{
    const std::vector<Program> programs = FindPrograms();
    if (pid) {
        // A given pid must be among the programs that answered HELLO; a live process without a
        // working socket is refused like a missing one.
        const auto found = std::ranges::find(programs, *pid, &Program::pid);
        if (found == programs.end()) {
            throw ToolError("process " + std::to_string(*pid) + " has no simulated card bank open" +
                                (programs.empty() ? "" : "; running:" + Listing(programs)),
                            kUnreachable);
        }
        return *found;
    }
    if (programs.empty()) {
        throw ToolError("no program with the simulated library is running", kUnreachable);
    }
    if (programs.size() > 1) {
        throw ToolError("several programs have the simulated library; choose one with --pid:" +
                            Listing(programs),
                        kUnreachable);
    }
    return programs.front();
}

Reply Ask(pid_t pid, const std::string &request)
{
    const std::string path = SocketPath(CheckedDirectory(), pid);
    const Descriptor socket(Connect(path));
    // The program may have ended since it was listed, so a failed connection is reported here and
    // not skipped as in FindPrograms.
    if (socket.get() < 0) {
        throw ToolError("cannot reach process " + std::to_string(pid) + ": " + std::strerror(errno),
                        kUnreachable);
    }
    return Parse(Exchange(socket.get(), request));
}

} // namespace keldrosim
