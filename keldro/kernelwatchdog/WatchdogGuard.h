// The library's side of keldro-watchdog-guard, the helper program that holds
// a copy of each started kernel watchdog and stops it if the program is
// ended without running any handler (SIGKILL). Each started watchdog has a
// guard of its own, started before the device is opened, so a guard that
// cannot start arms nothing.
#pragma once

#include <string>
#include <sys/types.h>

namespace keldro::kernelwatchdog {

struct Guard
{
    int socket = -1; // the library's end; closed on exec, so a program that execs lets it go
    pid_t pid = -1;
};

// Where the guard lies: the folder of libKELDRO.so itself.
std::string GuardPath();

// Starts a guard and waits until it runs in a session of its own; on
// failure nothing, and why in refusal.
Guard StartGuard(std::string &refusal);

// Names the device to the guard before the open that starts it: should the
// program be killed before the hand-over, the guard stops the watchdog
// through the device itself.
bool TellOpening(const Guard &guard, const std::string &path);

// Hands the open watchdog to the guard. Once this returns true the guard's
// copy is in flight or held, so the program's end without a stop reaches
// it. Async-signal-safe.
bool HandOver(const Guard &guard, int watchdog);

// Tells the guard the watchdog was stopped, so that it closes its copy
// without the magic character. Async-signal-safe.
void TellStopped(int socket);

// With awaitClose, after TellStopped: waits (with a generous bound) until
// the guard has closed its copy, so that the device, which opens once at a
// time, can be opened again. Without it, for a guard handed nothing. Then
// closes the socket and reaps the guard.
void EndGuard(const Guard &guard, bool awaitClose);

} // namespace keldro::kernelwatchdog
