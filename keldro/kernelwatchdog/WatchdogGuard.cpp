/*
 * Runs the library's half of the talk with one guard process over a socket pair: spawn, wait for
 * its ready byte, name the device, pass the descriptor, report the stop, reap. The calls go in
 * that order, and the Guard value returned by StartGuard carries the socket and pid between them.
 * Each message is one packet whose first byte is its kind. Closing the library's end is a message
 * too: the guard reads it as the program having gone.
 */
#include "WatchdogGuard.h"

#include "GuardProtocol.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace keldro::kernelwatchdog {
namespace {

// Generous: a guard starts in milliseconds, but a loaded machine, a
// sanitizer build or an emulated one can take seconds.
constexpr auto kReadyWait = std::chrono::seconds(30);
// Bounds each single answer, not the whole of EndGuard, which may wait for two.
constexpr auto kCloseWait = std::chrono::seconds(10);

// One byte from the guard within the time; 0 when it ended or said nothing.
char Await(int socket, std::chrono::milliseconds wait)
{
    // The end time is fixed once and the rest recomputed on each round, so repeated signals cannot
    // stretch the wait.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        pollfd fd = {socket, POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return 0;
        }
        char message = 0;
        // Not blocking, so a wakeup with nothing to read goes back to poll, where the time limit
        // holds.
        const ssize_t got = recv(socket, &message, 1, MSG_DONTWAIT);
        if (got == 1) {
            return message;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return 0;
        }
    }
}

void Reap(pid_t pid)
{
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Starts the guard with its socket as descriptor 3, /dev/null as stdin and
// stdout, the program's stderr, default signal actions and no signal
// blocked, in a session and process group of its own. An error number, or
// 0 with pid set.
int Spawn(const std::string &path, int childEnd, pid_t &pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The copy made by dup2 has no close-on-exec flag, so descriptor 3 survives the exec while
    // childEnd itself does not.
    posix_spawn_file_actions_adddup2(&actions, childEnd, guard::kSocket);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(guard::kFileName), nullptr};
    // Returns the error number instead of setting errno, so the caller gets it unchanged.
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

} // namespace

std::string GuardPath()
{
    Dl_info info = {};
    std::string library;
    if (dladdr(reinterpret_cast<void *>(&GuardPath), &info) != 0 && info.dli_fname != nullptr) {
        library = info.dli_fname;
    }
    const auto slash = library.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : library.substr(0, slash);
    // "/usr/lib/libKELDRO.so" gives "/usr/lib/" and the file name; a library directly under "/"
    // leaves folder empty and gives "/" and the name; no slash at all gives "./" and the name.
    return (folder.empty() ? "" : folder) + "/" + guard::kFileName;
}

Guard StartGuard(std::string &refusal)
{
    static const std::string path = GuardPath();
    const std::string which = "its guard " + path +
                              ", which stops it should the program be "
                              "killed, ";
    const std::string fix = " (it is installed beside libKELDRO.so; reinstall the package, or "
                            "build the target keldro-watchdog-guard)";
    Guard guard;
    if (access(path.c_str(), X_OK) != 0) {
        refusal = which + "cannot be run: " + std::strerror(errno) + fix;
        return {};
    }
    int ends[2] = {-1, -1};
    // SOCK_SEQPACKET keeps message boundaries, so a path needs neither a length nor a terminator.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        refusal = which + "cannot be started: " + std::strerror(errno);
        return {};
    }
    // Above descriptor 3, so the guard's dup2 onto 3 never meets itself.
    const int childEnd = fcntl(ends[1], F_DUPFD_CLOEXEC, guard::kSocket + 1);
    close(ends[1]);
    const int error = childEnd < 0 ? errno : Spawn(path, childEnd, guard.pid);
    // With this copy closed the guard holds the only one of its end, so its death ends the wait in
    // Await early instead of after the full time.
    if (childEnd >= 0) {
        close(childEnd);
    }
    if (error != 0) {
        close(ends[0]);
        refusal = which + "cannot be started: " + std::strerror(error) + fix;
        return {};
    }
    guard.socket = ends[0];
    if (Await(guard.socket, kReadyWait) != guard::kReady) {
        close(guard.socket);
        kill(guard.pid, SIGKILL); // if it hangs, rather than wait for it
        Reap(guard.pid);
        refusal = which + "did not start: it ended, or did not answer within " +
                  std::to_string(kReadyWait.count()) + " s" + fix;
        return {};
    }
    return guard;
}

bool TellOpening(const Guard &guard, const std::string &path)
{
    char message[1 + guard::kMaxPath];
    // A path of exactly kMaxPath bytes still fits, as the buffer has one more for the kind.
    if (path.empty() || path.size() > guard::kMaxPath) {
        errno = ENAMETOOLONG;
        return false;
    }
    message[0] = guard::kOpening;
    std::memcpy(message + 1, path.data(), path.size());
    ssize_t sent = 0;
    do {
        // "/dev/watchdog" goes out as 14 bytes, the kind and 13 characters. MSG_NOSIGNAL turns a
        // dead guard into an error here, not a SIGPIPE that could end the program.
        sent = send(guard.socket, message, 1 + path.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(1 + path.size());
}

bool HandOver(const Guard &guard, int watchdog)
{
    char message = guard::kHold;
    iovec data = {&message, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header = {};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    // Must be set before CMSG_FIRSTHDR, which gives null when the length has no room for a header.
    header.msg_controllen = sizeof control;
    cmsghdr *part = CMSG_FIRSTHDR(&header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &watchdog, sizeof watchdog);
    ssize_t sent = 0;
    do {
        sent = sendmsg(guard.socket, &header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

void TellStopped(int socket)
{
    const char message = guard::kStopped;
    if (socket >= 0) {
        // Never blocks, as a signal handler may be the caller. If the byte is lost, EndGuard runs
        // into its time limit and kills the guard.
        send(socket, &message, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void EndGuard(const Guard &guard, bool awaitClose)
{
    if (guard.socket < 0) {
        return;
    }
    // Past its hand-over answer, to the answer that it closed.
    char message = 0;
    // HandOver does not read the guard's kHolding, so it is still queued here: the first round
    // takes it, the second gets kClosed. A 0 from Await ends the loop as well.
    while (awaitClose && (message = Await(guard.socket, kCloseWait)) == guard::kHolding) {
    }
    // Closed before the reaping: a guard that was told nothing leaves its loop only when this end
    // goes, and Reap would otherwise wait forever.
    close(guard.socket);
    if (awaitClose && message != guard::kClosed) {
        // Silent, or it answers nothing more: the watchdog is stopped
        // already, and its copy closes as it ends.
        kill(guard.pid, SIGKILL);
    }
    Reap(guard.pid);
}

} // namespace keldro::kernelwatchdog
