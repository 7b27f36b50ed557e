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

    // Around a wait of the descriptor's owner that polls the same file for
    // itself, and so sees what the watch is for: Pause before it, Resume
    // after it. Whatever wakes the file's waiters (a device's every
    // interrupt) would wake the thread too, so the first Pause takes the
    // descriptor out of the thread's wait, and it stays out while waits
    // keep coming: it is watched again once a whole period (kQuietMs) passes
    // without a wait pending or begun, so at most two periods after the last
    // wait. In the steady run of waits this costs no system call. Unknown
    // tokens are ignored.
    void Pause(uint64_t token);
    void Resume(uint64_t token);
    static constexpr int kQuietMs = 10;

private:
    struct Watched
    {
        Descriptor owned;
        int fd;
        short events;
        bool counter;
        Fired fired;
        bool listed = false;  // in the thread's epoll set
        bool waiting = false; // between Pause and Resume
        uint64_t waits = 0;   // Pause calls
        uint64_t seen = 0;    // waits when the thread last looked
    };

    uint64_t AddLocked(Watched watched);
    // Puts the descriptor in the thread's epoll set, or takes it out.
    void ListLocked(uint64_t token, Watched &watched);
    void UnlistLocked(Watched &watched);
    // Watches again the descriptors whose owners stopped waiting for a whole
    // period (expired: one just ended); the thread's next timeout.
    int LookLocked(bool expired);
    void WakeLocked();
    void Run();

    const char *const threadName_;
    std::mutex mutex_;
    std::map<uint64_t, Watched> watched_;
    uint64_t lastToken_ = 0;
    bool started_ = false;
    bool untimed_ = true; // the thread waits without a timeout
    // The thread's wait. Changed from any thread: epoll lets a descriptor
    // join or leave while the thread waits, without waking it.
    Descriptor epoll_;
    Descriptor wake_; // in epoll_ as token 0
};

} // namespace keldro::pci
