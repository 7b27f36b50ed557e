#include "StartedWatchdogs.h"

#include "WatchdogGuard.h"
#include "keldro/AltStack.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

namespace keldro::kernelwatchdog {
namespace {

// A slot holds a started watchdog's descriptor, or one of these.
constexpr int kFree = -1;
constexpr int kClosed = -2;         // by the handlers; free once its owner has seen it
constexpr int kOpening = -3;        // its owner is opening a watchdog for it
constexpr int kStopping = -4;       // its owner is writing the magic character
constexpr int kHandlerClosing = -5; // a handler is; others wait for it
constexpr int kReleasing = -6;      // stopped; its owner waits for the guard to let go

// The handlers may run at any point of any thread, even inside an open or a
// stop, so the list is plain atomics: no lock, no allocation.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<pid_t>::is_always_lock_free);

struct Slot
{
    std::atomic<int> fd{kFree};
    std::atomic<pid_t> owner{0};  // the thread that opens or stops it; 0 once free
    std::atomic<pid_t> closer{0}; // the thread whose handler closes it
    // The watchdog's guard, set before fd and kept until the slot is freed.
    std::atomic<int> guardSocket{-1};
    std::atomic<pid_t> guardPid{-1};
};

// Frees the slot, after its owner.
void Free(Slot &slot)
{
    slot.owner = 0;
    slot.closer = 0;
    slot.guardSocket = -1;
    slot.guardPid = -1;
    slot.fd = kFree;
}

Guard GuardOf(const Slot &slot)
{
    return {slot.guardSocket.load(), slot.guardPid.load()};
}

// Stops the watchdog whatever else holds it (the guard's copy), then the
// magic close, which stops it at the last close on a driver that cannot
// be disabled. False if the magic character was not written.
// Async-signal-safe.
bool DisableAndClose(int fd)
{
    int disable = WDIOS_DISABLECARD;
    ioctl(fd, WDIOC_SETOPTIONS, &disable); // refused with nowayout, or by old drivers
    return MagicClose(fd);
}

// One device can be opened once at a time, so this is as many watchdogs as
// a machine is likely to have.
constinit std::array<Slot, 32> slots;

// Signals with a default action that ends the program, real-time ones aside.
constexpr std::array kEndingSignals{SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                    SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                    SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                    SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// Raised by the kernel on the faulting instruction, which it forces through:
// blocked, such a signal ends the program without running any handler.
bool RaisedByFault(int number)
{
    return number == SIGSEGV || number == SIGBUS || number == SIGFPE || number == SIGILL ||
           number == SIGTRAP || number == SIGSYS;
}

// What each signal did before our handler; written before the handler is in
// place and never after.
std::array<struct sigaction, NSIG> previousActions{};

// The ending signals that come from outside at any moment; filled once, when
// the handlers are installed.
sigset_t heldBack;

// Holds back the signals in heldBack on the calling thread for as long as it
// lives; those that came meanwhile are delivered as it goes.
class HeldBack
{
public:
    HeldBack() { pthread_sigmask(SIG_BLOCK, &heldBack, &previous_); }
    ~HeldBack() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    HeldBack(const HeldBack &) = delete;
    HeldBack &operator=(const HeldBack &) = delete;

private:
    sigset_t previous_{};
};

// How long a handler waits for another thread to finish opening, stopping or
// closing a watchdog in its own handler: their signals are held back, so
// only a driver stuck in its open or write takes that long.
constexpr int kWaitSteps = 10000;
constexpr timespec kWaitStep{0, 1000000};

// Closes the slot's watchdog with the magic close, unless its owner or the
// handlers do. Async-signal-safe.
void Stop(Slot &slot)
{
    int fd = slot.fd.load();
    for (int waited = 0;;) {
        if (fd >= 0) {
            // Closed only once written: a handler on another thread waits
            // for this one rather than end the program first.
            if (slot.fd.compare_exchange_weak(fd, kHandlerClosing)) {
                slot.closer = gettid();
                DisableAndClose(fd);
                TellStopped(slot.guardSocket.load());
                slot.fd = kClosed;
                return;
            }
            continue; // fd holds the slot's new state
        }
        // A handler on the owner's or closer's own thread (a fault while
        // opening, stopping or closing) would wait for itself.
        const pid_t self = gettid();
        const bool ownerBusy = fd == kOpening || fd == kStopping;
        if ((!ownerBusy && fd != kHandlerClosing) || (ownerBusy && slot.owner.load() == self) ||
            (fd == kHandlerClosing && slot.closer.load() == self) || ++waited > kWaitSteps) {
            return;
        }
        nanosleep(&kWaitStep, nullptr);
        fd = slot.fd.load();
    }
}

void StopAll()
{
    for (Slot &slot : slots) {
        Stop(slot);
    }
}

// Async-signal-safe: atomics, write, close, nanosleep, sigaction, the mask
// and raise only.
void OnEndingSignal(int number, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    StopAll();
    const struct sigaction &previous = previousActions[static_cast<std::size_t>(number)];
    const bool byDefault = previous.sa_handler == SIG_DFL;
    // A one-shot handler counts on the default action being back when it
    // runs, say to raise the signal again.
    if (byDefault || (static_cast<unsigned>(previous.sa_flags) & SA_RESETHAND) != 0) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(number, &fallback, nullptr);
    }
    if (byDefault) {
        // Pending until the handler returns, then the default action ends
        // the program as the signal would have.
        raise(number);
        errno = savedErrno;
        return;
    }
    // The program's handler runs with the mask the kernel would have given
    // it, not ours, which holds back more.
    sigset_t mask = static_cast<const ucontext_t *>(context)->uc_sigmask;
    sigorset(&mask, &mask, &previous.sa_mask);
    if ((previous.sa_flags & SA_NODEFER) == 0) {
        sigaddset(&mask, number);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(number, info, context);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(number);
    }
    errno = savedErrno;
}

void Hook(int number)
{
    struct sigaction &previous = previousActions.at(static_cast<std::size_t>(number));
    if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction ours = {};
    ours.sa_sigaction = OnEndingSignal;
    // A second ending signal waits until the watchdogs are closed; the
    // alternate stack lets a stack overflow reach the handler.
    sigorset(&ours.sa_mask, &previous.sa_mask, &heldBack);
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (previous.sa_flags & SA_RESTART);
    sigaction(number, &ours, nullptr);
}

bool InstallHandlers()
{
    sigemptyset(&heldBack);
    const int firstRealTime = SIGRTMIN; // glibc keeps those below for itself
    const int lastRealTime = SIGRTMAX;
    for (const int number : kEndingSignals) {
        if (!RaisedByFault(number)) {
            sigaddset(&heldBack, number);
        }
    }
    for (int number = firstRealTime; number <= lastRealTime; ++number) {
        sigaddset(&heldBack, number);
    }
    std::atexit(StopAll);
    for (const int number : kEndingSignals) {
        Hook(number);
    }
    for (int number = firstRealTime; number <= lastRealTime; ++number) {
        Hook(number);
    }
    return true;
}

} // namespace

StartedOpen OpenStarted(const std::string &path)
{
    static const bool installed = InstallHandlers();
    (void)installed;
    AltStack::ForThisThread();
    StartedOpen opened;
    // Before the open: a guard that cannot start leaves the watchdog unarmed.
    const Guard guard = StartGuard(opened.refusal);
    if (guard.socket < 0) {
        return opened;
    }
    const HeldBack held;
    for (std::size_t index = 0; index < slots.size() && opened.slot < 0; ++index) {
        int expected = kFree;
        if (slots[index].fd.compare_exchange_strong(expected, kOpening)) {
            slots[index].owner = gettid();
            opened.slot = static_cast<int>(index);
        }
    }
    if (opened.slot < 0) {
        EndGuard(guard, false);
        return opened;
    }
    Slot &slot = slots[static_cast<std::size_t>(opened.slot)];
    // The open starts the watchdog, and a SIGKILL may come before the
    // hand-over: the guard, told the device first, stops it then itself.
    if (!TellOpening(guard, path)) {
        opened.refusal =
            "its guard cannot be told the device: " + std::string(std::strerror(errno));
    } else {
        opened.fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (opened.fd >= 0 && !HandOver(guard, opened.fd)) {
            opened.refusal = std::string("the watchdog cannot be handed to its guard: ") +
                             std::strerror(errno) + "; it was stopped again";
            DisableAndClose(opened.fd);
            opened.fd = -1;
        } else if (opened.fd < 0) {
            opened.error = errno;
        }
    }
    if (opened.fd < 0) {
        opened.slot = -1;
        Free(slot);
        // Nothing of ours runs: the guard leaves the device alone.
        const int error = errno;
        TellStopped(guard.socket);
        EndGuard(guard, true);
        errno = error;
        return opened;
    }
    slot.guardSocket = guard.socket;
    slot.guardPid = guard.pid;
    slot.fd = opened.fd;
    return opened;
}

std::optional<bool> StopStarted(int slotIndex)
{
    Slot &slot = slots.at(static_cast<std::size_t>(slotIndex));
    std::optional<bool> written;
    int error = 0;
    {
        const HeldBack held;
        slot.owner = gettid();
        int fd = slot.fd.load();
        for (int waited = 0; fd == kHandlerClosing && waited < kWaitSteps; ++waited) {
            nanosleep(&kWaitStep, nullptr); // a handler on another thread is at it
            fd = slot.fd.load();
        }
        while (fd >= 0 && !slot.fd.compare_exchange_weak(fd, kStopping)) {
        }
        if (fd >= 0) {
            written = DisableAndClose(fd);
            error = errno;
            TellStopped(slot.guardSocket.load());
            slot.fd = kReleasing;
        }
    }
    // Its copy closed, the device opens again at once: the next WDGStart
    // does not meet a busy watchdog.
    EndGuard(GuardOf(slot), true);
    Free(slot);
    errno = error;
    return written;
}

bool ClosedByHandlers(int slot)
{
    return slots.at(static_cast<std::size_t>(slot)).fd.load() == kClosed;
}

void ForgetClosed(int slotIndex)
{
    Slot &slot = slots.at(static_cast<std::size_t>(slotIndex));
    EndGuard(GuardOf(slot), true);
    Free(slot);
}

bool MagicClose(int fd)
{
    const bool written = write(fd, "V", 1) == 1;
    const int error = errno; // the write's, for the caller to explain
    close(fd);
    errno = error;
    return written;
}

} // namespace keldro::kernelwatchdog
