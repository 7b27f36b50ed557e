#include "AltStack.h"

#include <algorithm>
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>

namespace keldro {
namespace {

// Room for the library's handler and the program's own that it hands on to.
constexpr std::size_t kLeast = 64 * 1024;

std::size_t PageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

} // namespace

AltStack::AltStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    const std::size_t page = PageSize();
    const long suggested = sysconf(_SC_SIGSTKSZ);
    const std::size_t stack =
        (std::max(kLeast, suggested > 0 ? static_cast<std::size_t>(suggested) : 0) + page - 1) /
        page * page;
    void *memory = mmap(nullptr, page + stack, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    // A handler that overruns the stack faults on the guard page below it
    // rather than writing over whatever lies there.
    stack_t ours{};
    ours.ss_sp = static_cast<char *>(memory) + page;
    ours.ss_size = stack;
    if (mprotect(memory, page, PROT_NONE) != 0 || sigaltstack(&ours, nullptr) != 0) {
        munmap(memory, page + stack);
        return;
    }
    memory_ = memory;
    size_ = page + stack;
}

AltStack::~AltStack()
{
    if (memory_ == nullptr) {
        return;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) {
        return;
    }
    if (current.ss_sp == static_cast<char *>(memory_) + PageSize()) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if ((current.ss_flags & SS_ONSTACK) != 0 || sigaltstack(&off, nullptr) != 0) {
            return; // kept: a signal frame may still be on it
        }
    }
    munmap(memory_, size_);
}

void AltStack::ForThisThread()
{
    // Destroyed as the thread ends: before the main thread's exit handlers,
    // after the rest of another thread's code.
    thread_local const AltStack stack;
    (void)stack;
}

} // namespace keldro
