// The watchdogs this process started, stopped with the magic close however
// the process ends: at a normal exit, and on the signals that end a program
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL), so a program that ends does not leave the computer to be
// restarted.
//
// The signal handlers are installed when the first watchdog starts, and each
// hands its signal on to the action the program had set for it then: the
// program's own handler, or the default action, so the program still ends
// as the signal would end it. A signal the program ignored then is left
// alone, as it ends nothing. A program (or its toolkit) that installs a
// handler of its own later replaces ours for that signal; it should do so
// before its first WDGStart, or end through exit().
#pragma once

#include <optional>

namespace keldro::kernelwatchdog {

// Lists the descriptor of a watchdog just started, installing the handlers
// the first time. Answers its slot, which its owner keeps; nothing when the
// list is full.
std::optional<int> RememberStarted(int fd);
// Takes the descriptor out of its slot: true when the caller owns it again;
// false when the handlers have closed it already.
bool TakeStarted(int slot);
// Whether the handlers have closed the descriptor in the slot, say on a
// signal whose own handler then let the program go on.
bool ClosedByHandlers(int slot);

// Writes 'V' and closes the descriptor; false if the write failed.
// Async-signal-safe.
bool MagicClose(int fd);

} // namespace keldro::kernelwatchdog
