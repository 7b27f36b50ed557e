#include "StandInDriver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace keldrotest {
namespace {

struct State
{
    std::mutex mutex; // for the ioctls; open takes only the atomics
    Driver driver;
    // Copy of driver.busy that open can read without the mutex; the constructor and destructor set
    // both together.
    std::atomic<bool> busy = false;
    std::atomic<int> opens = 0;
    // A signal to send at a moment, 0 for none; taken by the first to see it.
    std::atomic<int> openSignal = 0;
    std::atomic<bool> openToProcess = false;
    std::atomic<int> magicSignal = 0;
    std::atomic<bool> magicToProcess = false;
    std::atomic<void (*)()> afterMagic = nullptr;
    // Descriptor of the log file, -1 while there is none.
    std::atomic<int> magicLog = -1;
};

// Never destroyed: the C library's exit and Qt call open and ioctl late.
State &TheState()
{
    static auto *state = new State;
    return *state;
}

// "<root>/dev/watchdog" or "<root>/dev/watchdogN", with a root before it.
bool IsStandInPath(std::string_view path)
{
    constexpr std::string_view kNode = "/dev/watchdog";
    const auto at = path.rfind(kNode);
    // A match at 0 is the real /dev node, which must reach the C library.
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    const std::string_view number = path.substr(at + kNode.size());
    // True for an empty number as well, so plain "/dev/watchdog" under a root counts;
    // "/dev/watchdog0/x" does not.
    return std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

// Async-signal-safe: the library's handlers write through it.
bool IsStandInWatchdog(int fd)
{
    struct stat status = {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    constexpr std::string_view kFolder = "/proc/self/fd/";
    // The folder's 14 characters and at most 10 digits leave zeros behind them, which end the
    // string.
    char link[32] = {};
    std::copy(kFolder.begin(), kFolder.end(), link);
    char *end = link + kFolder.size();
    char digits[12] = {};
    int count = 0;
    // Digits come out last first, so 305 is stored as 5, 0, 3 and the next loop copies it
    // backwards. The count == 0 test gives descriptor 0 its one digit.
    for (int rest = fd; count == 0 || rest > 0; rest /= 10) {
        digits[count++] = static_cast<char>('0' + rest % 10);
    }
    while (count > 0) {
        *end++ = digits[--count];
    }
    char path[PATH_MAX];
    const ssize_t size = readlink(link, path, sizeof path);
    // readlink adds no terminator, and a result that fills the buffer may be cut short, so it is
    // refused.
    return size > 0 && static_cast<std::size_t>(size) < sizeof path &&
           IsStandInPath(std::string_view(path, static_cast<std::size_t>(size)));
}

int Fail(int error)
{
    errno = error;
    return -1;
}

// As the kernel's watchdog core answers (drivers/watchdog/watchdog_dev.c).
int Answer(unsigned long request, void *argument)
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    Driver &driver = state.driver;
    auto *value = static_cast<int *>(argument);
    if (!driver.watchdogIoctls) {
        return Fail(ENOTTY);
    }
    switch (request) {
    case WDIOC_SETOPTIONS:
    case WDIOC_KEEPALIVE:
        return 0;
    case WDIOC_GETSTATUS:
        *value = 0;
        return 0;
    case WDIOC_SETTIMEOUT:
        if (!driver.setsTimeout) {
            return Fail(EOPNOTSUPP);
        }
        // With the default limits 0 and 601 fail here and leave the timeout as it was; 1 and 600
        // pass.
        if (*value < driver.minTimeout || *value > driver.maxTimeout) {
            return Fail(EINVAL);
        }
        driver.timeout = *value;
        [[fallthrough]]; // it answers the timeout it set
    case WDIOC_GETTIMEOUT:
        if (driver.timeout == 0) {
            return Fail(EOPNOTSUPP);
        }
        *value = driver.timeout;
        return 0;
    case WDIOC_GETTIMELEFT:
        if (!driver.timeLeft) {
            return Fail(EOPNOTSUPP);
        }
        *value = *driver.timeLeft;
        return 0;
    default:
        return Fail(ENOTTY);
    }
}

void Send(int number, bool toProcess)
{
    if (number == 0) {
        return;
    }
    if (toProcess) {
        kill(getpid(), number);
    } else {
        // raise returns only after a handler for an unblocked signal has run, so the caller's next
        // step comes after it.
        raise(number);
    }
}

using OpenFunction = int (*)(const char *, int, ...);
using IoctlFunction = int (*)(int, unsigned long, ...);

template <typename Function> Function Next(const char *name)
{
    // RTLD_NEXT skips this program's own definition; finding that one again would recurse without
    // end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int Open(OpenFunction next, const char *path, int flags, va_list arguments)
{
    mode_t mode = 0;
    // A caller passes a mode only with these flags, and reading an absent argument is undefined.
    // O_TMPFILE shares bits with O_DIRECTORY, hence the comparison with the whole mask.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        mode = va_arg(arguments, mode_t);
    }
    if (IsStandInPath(path)) {
        State &state = TheState();
        // Counted before the busy test, so refused attempts show in Opens too.
        ++state.opens;
        if (state.busy) {
            return Fail(EBUSY);
        }
        const int fd = next(path, flags, mode);
        // A failed open leaves the signal armed for the next one.
        if (fd >= 0) {
            Send(state.openSignal.exchange(0), state.openToProcess);
        }
        return fd;
    }
    return next(path, flags, mode);
}

} // namespace

StandInDriver::StandInDriver(const Driver &driver)
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.driver = driver;
    state.busy = driver.busy;
    // The destructor leaves this count alone; it restarts here, with the next driver.
    state.opens = 0;
}

StandInDriver::~StandInDriver()
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.driver = Driver{};
    state.busy = false;
}

void StandInDriver::SetTimeLeft(std::optional<int> seconds) const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    state.driver.timeLeft = seconds;
}

int StandInDriver::Timeout() const
{
    State &state = TheState();
    const std::lock_guard lock(state.mutex);
    return state.driver.timeout;
}

int StandInDriver::Opens() const
{
    return TheState().opens;
}

void SendSignalAt(SignalMoment moment, int number, bool toProcess)
{
    State &state = TheState();
    if (moment == SignalMoment::AfterOpen) {
        // Stored before the number, because the number is what arms the signal: whoever takes it
        // finds the matching flag already set.
        state.openToProcess = toProcess;
        state.openSignal = number;
    } else {
        state.magicToProcess = toProcess;
        state.magicSignal = number;
    }
}

void AfterMagicSignal(void (*then)())
{
    TheState().afterMagic = then;
}

void LogMagicTo(const char *path)
{
    TheState().magicLog = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

} // namespace keldrotest

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...)
{
    static const auto next = keldrotest::Next<keldrotest::OpenFunction>("open");
    va_list arguments;
    va_start(arguments, flags);
    const int fd = keldrotest::Open(next, path, flags, arguments);
    va_end(arguments);
    return fd;
}

// The library's open where files have 64-bit offsets on a 32-bit system.
__attribute__((visibility("default"))) int open64(const char *path, int flags, ...)
{
    static const auto next = keldrotest::Next<keldrotest::OpenFunction>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const int fd = keldrotest::Open(next, path, flags, arguments);
    va_end(arguments);
    return fd;
}

// Straight to the kernel: it may run in a signal handler before anything
// else wrote, where looking the C library's up is not safe.
__attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size)
{
    keldrotest::State &state = keldrotest::TheState();
    // The size is tested first, so an empty write never reads data, and the descriptor is looked
    // up only for a lone 'V'.
    const bool magic =
        size == 1 && *static_cast<const char *>(data) == 'V' && keldrotest::IsStandInWatchdog(fd);
    if (magic && state.magicSignal != 0) {
        keldrotest::Send(state.magicSignal.exchange(0), state.magicToProcess);
        if (const auto then = state.afterMagic.load()) {
            then();
        }
    }
    const auto written = syscall(SYS_write, fd, data, size);
    if (magic && written == 1 && state.magicLog >= 0) {
        syscall(SYS_write, state.magicLog.load(), data, size);
    }
    return written;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (keldrotest::IsStandInWatchdog(fd)) {
        return keldrotest::Answer(request, argument);
    }
    static const auto next = keldrotest::Next<keldrotest::IoctlFunction>("ioctl");
    return next(fd, request, argument);
}

} // extern "C"
