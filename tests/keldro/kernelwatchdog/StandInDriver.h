// The kernel's watchdog driver behind FakeSystem's stand-in /dev/watchdogN.
// A stand-in is a plain file, which answers every ioctl with ENOTTY; this
// test program defines open and ioctl itself, and the executable's own
// definitions come first in symbol lookup, so they take the library's calls.
// For a stand-in watchdog they answer as the kernel's watchdog core does for
// a driver set up as below; every other file goes to the C library
// unchanged. Open and write can send a signal at a chosen moment. A
// stand-in lies under a FakeSystem root, never in /dev itself.
#pragma once

#include <QMetaType>
#include <optional>

namespace keldrotest {

struct Driver
{
    bool watchdogIoctls = true; // false: no watchdog API at all, every ioctl ENOTTY
    bool setsTimeout = true;    // false: WDIOC_SETTIMEOUT fails with EOPNOTSUPP
    int minTimeout = 1;         // WDIOC_SETTIMEOUT outside these fails with EINVAL
    int maxTimeout = 600;
    int timeout = 60;            // its own until set; 0: it gives none
    std::optional<int> timeLeft; // WDIOC_GETTIMELEFT; nothing: it cannot tell
    bool busy = false;           // another program holds it: open fails with EBUSY
};

// Sets the driver of every stand-in watchdog for as long as it lives; a
// default Driver before and after.
class StandInDriver
{
public:
    explicit StandInDriver(const Driver &driver = {});
    ~StandInDriver();
    StandInDriver(const StandInDriver &) = delete;
    StandInDriver &operator=(const StandInDriver &) = delete;

    void SetTimeLeft(std::optional<int> seconds) const;
    // The timeout the driver runs with now.
    int Timeout() const;
    // How often a stand-in watchdog was opened, or tried, since set up.
    int Opens() const;
};

// When the stand-in driver sends a signal, as if one came just then.
enum class SignalMoment {
    AfterOpen,   // the next stand-in watchdog opened is open
    BeforeMagic, // the magic character is about to be written to one
};

// Sends signal number once, at moment: raised on the thread that opens or
// writes, or with toProcess sent to the process, which the kernel hands to
// any thread that does not block it.
void SendSignalAt(SignalMoment moment, int number, bool toProcess);

// Called, in the writing thread, right after the signal of BeforeMagic is
// sent: a chance for another thread to act on it first. Async-signal-safe.
void AfterMagicSignal(void (*then)());

// Appends each magic character this program writes to a stand-in watchdog
// to the file at path as well, so that a test can tell the program's own
// stop from the guard's, which writes through a process of its own.
void LogMagicTo(const char *path);

} // namespace keldrotest

Q_DECLARE_METATYPE(keldrotest::Driver)
