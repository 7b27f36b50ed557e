// One thread that watches a set of descriptors and calls back for those that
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
    // Called on the watching thread, outside the lock, with the events
    // reported for the descriptor (as poll names them); returns whether to
    // keep watching it. It may still run once after Remove returns, so it
    // must hold nothing that Remove's caller destroys.
    using Fired = std::function<bool(short revents)>;

    // The thread, named threadName (at most 15 characters), starts at the
    // first Add. A watch is meant to live as long as the program: its
    // thread is never joined.
    explicit DescriptorWatch(const char *threadName);
    DescriptorWatch(const DescriptorWatch &) = delete;
    DescriptorWatch &operator=(const DescriptorWatch &) = delete;

    // Watches owned for events (POLLERR and POLLHUP come unasked); owned is
    // closed once it is no longer watched.
    uint64_t Add(Descriptor owned, short events, Fired fired);
    // Watches eventFd, an eventfd its caller closes only after Remove, for
    // POLLIN; its count is read off, under the lock, before fired is
    // called.
    uint64_t AddCounter(int eventFd, Fired fired);
    void Remove(uint64_t token);
    // Takes the descriptor out of the thread's wait, or puts it back, without
    // waking the thread: meanwhile whatever wakes the descriptor's waiters
    // does not wake the thread. Unknown tokens are ignored.
    void Pause(uint64_t token);
    void Resume(uint64_t token);

private:
    struct Watched
    {
        Descriptor owned;
        int fd;
        short events;
        bool counter;
        bool paused;
        Fired fired;
    };

    uint64_t AddLocked(Watched watched);
    // Whether the thread's epoll set now holds the descriptor.
    bool ListLocked(uint64_t token, const Watched &watched);
    void UnlistLocked(const Watched &watched);
    void Run();

    const char *const threadName_;
    std::mutex mutex_;
    std::map<uint64_t, Watched> watched_;
    uint64_t lastToken_ = 0;
    bool started_ = false;
    // The thread's wait. Changed from any thread: epoll lets a descriptor
    // join or leave while the thread waits, without waking it.
    Descriptor epoll_;
};

} // namespace keldro::pci
