// One thread that polls a set of descriptors and calls back for those that
// fire, so that the library sees a device go even while no call is made.
#pragma once

#include "keldro/Descriptor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace keldro::pci {

class DescriptorWatch
{
public:
    // Called on the watching thread, outside the lock, with the events poll
    // reported for the descriptor; returns whether to keep watching it. It
    // may still run once after Remove returns, so it must hold nothing that
    // Remove's caller destroys.
    using Fired = std::function<bool(short revents)>;

    // The thread, named threadName (at most 15 characters), starts at the
    // first Add. A watch is meant to live as long as the program: its
    // thread is never joined.
    explicit DescriptorWatch(const char *threadName);
    DescriptorWatch(const DescriptorWatch &) = delete;
    DescriptorWatch &operator=(const DescriptorWatch &) = delete;

    // Watches owned for events (POLLERR, POLLHUP and POLLNVAL come
    // unasked); owned is closed once it is no longer watched.
    uint64_t Add(Descriptor owned, short events, Fired fired);
    // Watches eventFd, an eventfd its caller closes only after Remove, for
    // POLLIN; its count is read off, under the lock, before fired is
    // called.
    uint64_t AddCounter(int eventFd, Fired fired);
    void Remove(uint64_t token);

private:
    struct Watched
    {
        Descriptor owned;
        int fd;
        short events;
        bool counter;
        Fired fired;
    };

    uint64_t AddLocked(Watched watched);
    void WakeLocked();
    void Run();

    const char *const threadName_;
    std::mutex mutex_;
    std::map<uint64_t, Watched> watched_;
    uint64_t lastToken_ = 0;
    bool started_ = false;
    Descriptor wake_;
};

} // namespace keldro::pci
