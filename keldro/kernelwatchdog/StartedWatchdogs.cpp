#include "StartedWatchdogs.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace keldro::kernelwatchdog {
namespace {

struct Started
{
    std::mutex mutex;
    std::vector<int> fds;
};

// Never destroyed: the exit handler may run after static destructors.
Started &TheStarted()
{
    static auto *started = new Started;
    return *started;
}

void StopAllAtExit()
{
    Started &started = TheStarted();
    const std::lock_guard lock(started.mutex);
    for (const int fd : started.fds) {
        MagicClose(fd);
    }
    started.fds.clear();
}

} // namespace

void RememberStarted(int fd)
{
    static const bool registered = std::atexit(StopAllAtExit) == 0;
    (void)registered;
    Started &started = TheStarted();
    const std::lock_guard lock(started.mutex);
    started.fds.push_back(fd);
}

void ForgetStarted(int fd)
{
    Started &started = TheStarted();
    const std::lock_guard lock(started.mutex);
    std::erase(started.fds, fd);
}

bool MagicClose(int fd)
{
    const bool written = write(fd, "V", 1) == 1;
    close(fd);
    return written;
}

} // namespace keldro::kernelwatchdog
