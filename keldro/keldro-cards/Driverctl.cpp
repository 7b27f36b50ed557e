#include "Driverctl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <keldro/Inspect.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace keldrocards {
namespace {

// What the command gets instead of our caller's environment: sudo -E or a
// root CI job would hand it MODPROBE_OPTIONS, BASH_ENV and the like, which
// change what modprobe loads and what driverctl's shell runs first.
constexpr const char *CleanEnvironment[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "LC_ALL=C",
};

} // namespace

int RunSystemCommand(const std::string &command, const std::vector<std::string> &args,
                     std::string &error)
{
    const std::string path = keldro::SystemFile(command);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> environment;
    for (const char *variable : CleanEnvironment) {
        environment.push_back(const_cast<char *>(variable));
    }
    environment.push_back(nullptr);
    // Whatever signals the caller holds, the command may be ended by them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int fault =
        posix_spawn(&child, path.c_str(), nullptr, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    if (fault != 0) {
        error = "cannot run " + command + ": " + std::strerror(fault);
        return -1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "cannot wait for " + command + ": " + std::strerror(errno);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        error = command + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

bool SystemCommandExists(const std::string &command)
{
    return access(keldro::SystemFile(command).c_str(), X_OK) == 0;
}

std::string DriverctlOverrideFile(const std::string &address)
{
    return "/etc/driverctl.d/pci-" + address;
}

bool DriverctlRecorded(const std::string &address)
{
    struct stat info
    {
    };
    return stat(keldro::SystemFile(DriverctlOverrideFile(address)).c_str(), &info) == 0;
}

} // namespace keldrocards
