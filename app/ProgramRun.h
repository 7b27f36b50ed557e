// The program's run: the main window's life and the end of the interrupt
// workers that are still running when it closes.
#pragma once

#include <chrono>

// How long the program's end waits for interrupt workers to finish.
inline constexpr std::chrono::milliseconds WorkerEndBound{500};

// Shows the main window, runs the event loop until the window closes, ends
// the workers (EndIRQThreads) and only then destroys the window. Returns the
// event loop's exit code. Needs a QApplication.
int RunMainWindow();

// Ends the interrupt workers once the main window has closed, in this order:
// the close already made every later hand-over do nothing and aborted every
// card's request; this keeps serving the window thread's events, so that no
// worker stays blocked in a hand-over, and keeps aborting every card's
// request through the driver, so that a worker that went back to its wait
// call after the close sweep ends too, until every worker has finished or
// bound has passed. Finished workers are then reclaimed. A worker still
// running after that is blocked in the driver, whose abort was refused: it
// cannot be destroyed while it runs, so it is left to end with the process,
// where it stays blocked (it can reach no window: its hand-over finds none).
// Window thread only, after the window has closed and before it is destroyed.
void EndIRQThreads(std::chrono::milliseconds bound = WorkerEndBound);
