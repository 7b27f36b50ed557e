// Ending signals (Ctrl-C, SIGTERM, SIGHUP) turned into a readable file
// descriptor, so a command's main thread can end a pending KELDRO call
// through AbortRequest or WDGStop rather than in a signal handler, where
// neither may be called.
#pragma once

#include <csignal>

namespace keldrocards {

class SignalPipe
{
public:
    // Installs the handlers; the previous ones come back when it goes,
    // unless someone installed others meanwhile.
    SignalPipe();
    ~SignalPipe();
    SignalPipe(const SignalPipe &) = delete;
    SignalPipe &operator=(const SignalPipe &) = delete;

    // Readable once a signal came; for poll().
    int fd() const { return read_; }
    // The signal that came, 0 if none has.
    int Taken();

private:
    int read_ = -1;
    int write_ = -1;
    struct sigaction previous_[3] = {};
};

} // namespace keldrocards
