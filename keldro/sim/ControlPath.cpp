#include "ControlPath.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace keldro::sim::control {
namespace {

std::string Environment(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string SystemError(const std::string &what, int code)
{
    return what + ": " + std::strerror(code);
}

} // namespace

std::string SocketDirectory()
{
    // A relative XDG_RUNTIME_DIR is invalid by its own rules: ignore it.
    const std::string runtime = Environment("XDG_RUNTIME_DIR");
    if (!runtime.empty() && runtime.front() == '/') {
        return runtime + "/keldro-sim";
    }
    std::string temporary = Environment("TMPDIR");
    if (temporary.empty() || temporary.front() != '/') {
        temporary = "/tmp";
    }
    // The uid in the name keeps users from colliding in a shared directory.
    return temporary + "/keldro-sim-" + std::to_string(geteuid());
}

std::string SocketPath(const std::string &directory, pid_t pid)
{
    return directory + "/" + std::to_string(pid) + ".sock";
}

pid_t PidOfSocketName(const std::string &name)
{
    constexpr std::string_view suffix = ".sock";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
        return -1;
    }
    const char *first = name.data();
    const char *last = name.data() + name.size() - suffix.size();
    pid_t pid = -1;
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc{} || end != last || pid <= 0 || *first == '0') {
        return -1;
    }
    return pid;
}

bool MakePrivateDirectory(const std::string &directory, std::string &error)
{
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = SystemError("cannot create " + directory, errno);
        return false;
    }
    return IsPrivateDirectory(directory, error);
}

bool IsPrivateDirectory(const std::string &directory, std::string &error)
{
    struct stat status
    {
    };
    if (lstat(directory.c_str(), &status) != 0) {
        error = SystemError("cannot examine " + directory, errno);
        return false;
    }
    // Whoever else could write or link here could put a socket of theirs in
    // our place, so anything short of private is refused, not repaired.
    if (!S_ISDIR(status.st_mode)) {
        error = directory + " is not a directory";
    } else if (status.st_uid != geteuid()) {
        error = directory + " belongs to another user";
    } else if ((status.st_mode & 077) != 0) {
        error = directory + " is open to other users (mode must be 0700)";
    } else {
        return true;
    }
    return false;
}

} // namespace keldro::sim::control
