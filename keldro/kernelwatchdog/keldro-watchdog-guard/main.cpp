// keldro-watchdog-guard: started by libKELDRO.so for each kernel watchdog it
// opens, so that a program ended by SIGKILL (kill -9, the OOM killer, a kill
// of its process group) does not leave the watchdog to restart the machine.
// It holds a copy of the watchdog's descriptor; when the program is gone
// without having stopped it, it writes the magic character and closes,
// which, being the last close, stops the watchdog. A program killed between
// its open, which starts the watchdog, and the hand-over left no copy: the
// guard, told the device before that open, opens it again to stop it. Not
// meant to be run by hand.
#include "keldro/kernelwatchdog/GuardProtocol.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

namespace guard = keldro::kernelwatchdog::guard;

// Everything it inherited but its socket and the standard three, which the
// library pointed at /dev/null and the program's stderr.
void CloseInherited()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    if (close_range(guard::kSocket + 1, ~0U, 0) == 0) {
        return;
    }
#endif
    std::vector<int> open;
    if (DIR *folder = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(folder)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > guard::kSocket && fd != dirfd(folder)) {
                open.push_back(fd);
            }
        }
        closedir(folder);
    }
    for (const int fd : open) {
        close(fd);
    }
}

bool Say(char message)
{
    return send(guard::kSocket, &message, 1, MSG_NOSIGNAL) == 1;
}

// One message: its first byte, what follows it in text, the descriptor it
// carries, if any, in fd. 0 once the program has gone (every copy of its end
// closed), -1 on an error.
int Receive(char &message, std::string &text, int &fd)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    char bytes[1 + guard::kMaxPath];
    iovec data = {bytes, sizeof bytes};
    msghdr header = {};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = 0;
    // A program that ends with an answer unread makes the kernel report a
    // reset first; what it sent before it went is still queued behind that.
    do {
        got = recvmsg(guard::kSocket, &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && (errno == EINTR || errno == ECONNRESET));
    if (got <= 0) {
        return static_cast<int>(got);
    }
    message = bytes[0];
    text.assign(bytes + 1, static_cast<std::size_t>(got - 1));
    for (cmsghdr *part = CMSG_FIRSTHDR(&header); part != nullptr;
         part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
        }
    }
    return 1;
}

// Whether the watchdog at rdev runs, as its driver's state file tells; true
// where it does not tell, as the program's open started it.
bool Running(dev_t rdev)
{
    const std::string path = "/sys/dev/char/" + std::to_string(major(rdev)) + ":" +
                             std::to_string(minor(rdev)) + "/state";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char text[16] = {};
    const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    return got <= 0 || std::string(text, static_cast<std::size_t>(got)) != "inactive\n";
}

// The program went after naming the device, before handing it over: if its
// open came, its close, without the magic character, left the watchdog
// running. Opened again, the magic close stops it. One that does not run is
// left alone, as an open would start it. Busy a little while yet, as the
// program's descriptors close one by one; busy for good, someone else's.
void StopLeftRunning(const std::string &device)
{
    struct stat status = {};
    if (stat(device.c_str(), &status) != 0 ||
        (S_ISCHR(status.st_mode) && !Running(status.st_rdev))) {
        return;
    }
    constexpr timespec kStep{0, 1000000};
    int fd = -1;
    for (int step = 0; step < 2000; ++step) {
        // Not blocking: a FIFO with no reader is no watchdog to wait for.
        fd = open(device.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || errno != EBUSY) {
            break;
        }
        nanosleep(&kStep, nullptr);
    }
    if (fd >= 0) {
        const ssize_t written = write(fd, "V", 1);
        (void)written; // no one left to tell
        close(fd);
    }
}

} // namespace

int main()
{
    struct stat socketStatus = {};
    if (fstat(guard::kSocket, &socketStatus) != 0 || !S_ISSOCK(socketStatus.st_mode)) {
        std::fprintf(stderr, "keldro-watchdog-guard: libKELDRO.so starts this program for each "
                             "kernel watchdog it opens; it is not run by hand\n");
        return 2;
    }
    // The library held signals back while it started this; its own signals
    // should end it as they end any program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    CloseInherited();
    if (!Say(guard::kReady)) {
        return 1;
    }
    int watchdog = -1;
    std::string opening; // the device named, until handed over
    for (;;) {
        char message = 0;
        std::string text;
        int fd = -1;
        if (Receive(message, text, fd) <= 0) {
            // The program went without stopping it: the magic close, and as
            // the last holder this close is the one that stops it.
            if (watchdog >= 0) {
                const ssize_t written = write(watchdog, "V", 1);
                (void)written; // nothing left to tell it to
                close(watchdog);
            } else if (!opening.empty()) {
                StopLeftRunning(opening);
            }
            return 0;
        }
        if (message == guard::kOpening && watchdog < 0) {
            opening = text;
        } else if (message == guard::kHold && fd >= 0 && watchdog < 0) {
            watchdog = fd;
            opening.clear();
            Say(guard::kHolding);
        } else if (message == guard::kStopped) {
            if (watchdog >= 0) {
                close(watchdog);
            }
            Say(guard::kClosed);
            return 0;
        } else if (fd >= 0) {
            close(fd); // not a hand-over it expects
        }
    }
}
