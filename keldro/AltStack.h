// An alternate signal stack for a thread, so that a handler that asks for
// one (SA_ONSTACK), such as the watchdogs' magic close, still runs when the
// thread's own stack has overflowed.
#pragma once

#include <cstddef>

namespace keldro {

class AltStack
{
public:
    // Gives the calling thread a stack of its own, unless it has one
    // already (the program's or a sanitizer's), which is left as it is.
    // Made by the thread it serves, first thing in a thread the library
    // starts.
    AltStack();
    // Takes the stack down before its memory goes; on the thread that made
    // it. Should the thread run on it still, the memory is kept instead.
    ~AltStack();
    AltStack(const AltStack &) = delete;
    AltStack &operator=(const AltStack &) = delete;

    // For a thread the library does not start but acts on (the one that
    // starts a watchdog): a stack for the rest of the thread's life, if it
    // has none, taken down as the thread ends. Once per thread; later calls
    // do nothing.
    static void ForThisThread();

private:
    void *memory_ = nullptr; // a guard page, then the stack
    std::size_t size_ = 0;   // both
};

} // namespace keldro
