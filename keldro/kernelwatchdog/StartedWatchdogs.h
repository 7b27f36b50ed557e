// The watchdogs this process started, stopped however the process ends: at
// a normal exit and on every signal whose default action ends a program (all
// but SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH and the stop
// signals; SIGRTMIN to SIGRTMAX among them) by the handlers here, with
// WDIOS_DISABLECARD and the magic close; on SIGKILL, which runs no handler,
// by each watchdog's guard, a process of its own that holds a copy of the
// descriptor (WatchdogGuard.h). So a program that ends does not leave the
// computer to be restarted.
//
// The signal handlers are installed before the first watchdog is opened,
// and each hands its signal on to the action the program had set for it
// then: the program's own handler, with the mask it asked for, or the
// default action, so the program still ends as the signal would end it. A
// signal the program ignored then is left alone, as it ends nothing. A
// program (or its toolkit) that installs a handler of its own later
// replaces ours for that signal; it should do so before its first WDGStart,
// or end through exit().
//
// The signals that can come at any moment are held back on the thread that
// opens or stops a watchdog, from the open until it is listed and from
// taking it off the list until its magic close, and in the handlers; a
// handler on another thread waits for any of these to finish. SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP and SIGSYS are never held back: the kernel ends a
// program that raises one of those while it is blocked, handler or not.
// The handlers run on an alternate stack on the threads that start a
// watchdog and those the library starts (AltStack).
#pragma once

#include <optional>
#include <string>

namespace keldro::kernelwatchdog {

struct StartedOpen
{
    int fd = -1;         // open and listed
    int slot = -1;       // its place in the list, which its owner keeps
    int error = 0;       // why the open failed; 0 with no fd and no refusal: the list is full
    std::string refusal; // why its guard could not take it (then nothing was opened, or it
                         // was stopped again)
};

// Starts the watchdog's guard (WatchdogGuard.h), opens the watchdog device at
// path for writing, which starts it, hands the guard a copy and lists the
// descriptor.
StartedOpen OpenStarted(const std::string &path);
// Takes the watchdog in slot off the list, disables it and closes it with
// the magic close, then waits for its guard to close its copy: nothing when
// the handlers have closed it already, else whether the magic character was
// written (errno the write's when not).
std::optional<bool> StopStarted(int slot);
// Whether the handlers have closed the descriptor in the slot, say on a
// signal whose own handler then let the program go on.
bool ClosedByHandlers(int slot);
// Frees a slot whose descriptor the handlers have closed, once its guard
// has let go too.
void ForgetClosed(int slot);

// Writes 'V' and closes the descriptor; false if the write failed.
// Async-signal-safe.
bool MagicClose(int fd);

} // namespace keldro::kernelwatchdog
