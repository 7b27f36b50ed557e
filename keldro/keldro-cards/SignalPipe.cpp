/*
 * Carries signals out of handler context through a non-blocking pipe: the handler writes the
 * signal number as one byte and Taken reads it back. The constructor opens the pipe before it
 * installs the handlers, and the destructor puts the old ones back before closing it. The handler
 * finds the pipe through handlerFd.
 */
#include "SignalPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace keldrocards {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe the handler writes to; one SignalPipe at a time.
volatile sig_atomic_t handlerFd = -1;

extern "C" void WriteSignal(int signal)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    if (handlerFd >= 0) {
        [[maybe_unused]] const ssize_t written = write(handlerFd, &byte, 1);
    }
    errno = saved;
}

} // namespace

SignalPipe::SignalPipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot make a pipe for signals");
    }
    read_ = fds[0];
    write_ = fds[1];
    handlerFd = write_;
    struct sigaction action = {};
    action.sa_handler = WriteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &action, &previous_[i]);
    }
}

SignalPipe::~SignalPipe()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction current = {};
        sigaction(kSignals[i], nullptr, &current);
        if (current.sa_handler == WriteSignal) {
            sigaction(kSignals[i], &previous_[i], nullptr);
        }
    }
    handlerFd = -1;
    close(read_);
    close(write_);
}

// Empties the pipe and returns the last byte: SIGHUP (1) then SIGINT (2) gives 2, and the next
// call 0.
int SignalPipe::Taken()
{
    unsigned char byte = 0;
    int taken = 0;
    while (read(read_, &byte, 1) == 1) {
        taken = byte;
    }
    return taken;
}

} // namespace keldrocards
