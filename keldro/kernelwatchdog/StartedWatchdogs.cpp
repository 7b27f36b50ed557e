#include "StartedWatchdogs.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <unistd.h>

namespace keldro::kernelwatchdog {
namespace {

// A slot holds a started watchdog's descriptor, or one of these.
constexpr int kFree = -1;
constexpr int kClosed = -2; // by the handlers; free once its owner has seen it

// The handlers may run at any point of any thread, even inside a Remember or
// a Take, so the list is plain atomics: no lock, no allocation.
static_assert(std::atomic<int>::is_always_lock_free);

struct Slot
{
    std::atomic<int> fd{kFree};
};

// One device can be opened once at a time, so this is as many watchdogs as
// a machine is likely to have.
constinit std::array<Slot, 32> slots;

constexpr std::array kEndingSignals{SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT,
                                    SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// What each signal did before our handler; written before the handler is in
// place and never after.
std::array<struct sigaction, kEndingSignals.size()> previousActions{};

// Each listed descriptor is closed once: whoever swaps it out of its slot
// closes it.
void StopAll()
{
    for (Slot &slot : slots) {
        int fd = slot.fd.load();
        while (fd >= 0 && !slot.fd.compare_exchange_weak(fd, kClosed)) {
        }
        if (fd >= 0) {
            MagicClose(fd);
        }
    }
}

// Async-signal-safe: atomics, write, close, sigaction and raise only.
void OnEndingSignal(int number, siginfo_t *info, void *context)
{
    const int savedErrno = errno;
    StopAll();
    const struct sigaction *previous = nullptr;
    for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
        if (kEndingSignals[index] == number) {
            previous = &previousActions[index];
        }
    }
    const bool byDefault = previous == nullptr || previous->sa_handler == SIG_DFL;
    // A one-shot handler counts on the default action being back when it
    // runs, say to raise the signal again.
    if (byDefault || (static_cast<unsigned>(previous->sa_flags) & SA_RESETHAND) != 0) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        sigaction(number, &fallback, nullptr);
    }
    if (byDefault) {
        // Pending until the handler returns, then the default action ends
        // the program as the signal would have.
        raise(number);
    } else if ((previous->sa_flags & SA_SIGINFO) != 0) {
        previous->sa_sigaction(number, info, context);
    } else if (previous->sa_handler != SIG_IGN) {
        previous->sa_handler(number);
    }
    errno = savedErrno;
}

bool InstallHandlers()
{
    std::atexit(StopAll);
    for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
        struct sigaction &previous = previousActions[index];
        if (sigaction(kEndingSignals[index], nullptr, &previous) != 0 ||
            previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction ours = {};
        ours.sa_sigaction = OnEndingSignal;
        // The program's handler runs inside ours, so it gets the mask and
        // restart behaviour it asked for; the alternate stack, where there
        // is one, lets a stack overflow reach it.
        ours.sa_mask = previous.sa_mask;
        ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (previous.sa_flags & (SA_RESTART | SA_NODEFER));
        sigaction(kEndingSignals[index], &ours, nullptr);
    }
    return true;
}

} // namespace

std::optional<int> RememberStarted(int fd)
{
    static const bool installed = InstallHandlers();
    (void)installed;
    for (std::size_t index = 0; index < slots.size(); ++index) {
        int expected = kFree;
        if (slots[index].fd.compare_exchange_strong(expected, fd)) {
            return static_cast<int>(index);
        }
    }
    return std::nullopt;
}

bool TakeStarted(int slot)
{
    return slots.at(static_cast<std::size_t>(slot)).fd.exchange(kFree) >= 0;
}

bool ClosedByHandlers(int slot)
{
    return slots.at(static_cast<std::size_t>(slot)).fd.load() == kClosed;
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
