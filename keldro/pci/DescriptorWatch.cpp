#include "DescriptorWatch.h"

#include "keldro/AltStack.h"

#include <array>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace keldro::pci {

DescriptorWatch::DescriptorWatch(const char *threadName)
    : threadName_(threadName), epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    if (wake_.valid() && epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
        wake_.reset();
    }
}

uint64_t DescriptorWatch::Add(Descriptor owned, short events, Fired fired)
{
    const int fd = owned.get();
    const std::lock_guard lock(mutex_);
    return AddLocked({std::move(owned), fd, events, false, std::move(fired)});
}

uint64_t DescriptorWatch::AddCounter(int eventFd, Fired fired)
{
    const std::lock_guard lock(mutex_);
    return AddLocked({Descriptor(), eventFd, POLLIN, true, std::move(fired)});
}

uint64_t DescriptorWatch::AddLocked(Watched watched)
{
    const uint64_t token = ++lastToken_;
    const auto added = watched_.emplace(token, std::move(watched)).first;
    ListLocked(token, added->second);
    if (!started_ && epoll_.valid() && wake_.valid()) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
    }
    return token;
}

void DescriptorWatch::ListLocked(uint64_t token, Watched &watched)
{
    // A descriptor epoll refuses (a plain file, which never fails) simply
    // never fires, as poll would not report it for the events asked. One
    // that failed already is reported at once.
    epoll_event event{};
    event.events = static_cast<uint32_t>(static_cast<unsigned short>(watched.events));
    event.data.u64 = token;
    watched.listed = epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watched.fd, &event) == 0;
}

void DescriptorWatch::UnlistLocked(Watched &watched)
{
    // Once this returns, the thread's wait no longer holds the descriptor, so
    // its owner may close it; an event already collected for it is looked up
    // by its token, which is then gone or out of the set.
    if (watched.listed) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watched.fd, nullptr);
        watched.listed = false;
    }
}

void DescriptorWatch::Remove(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(token);
    if (found != watched_.end()) {
        UnlistLocked(found->second);
        watched_.erase(found);
    }
}

void DescriptorWatch::Pause(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(token);
    if (found != watched_.end()) {
        Watched &watched = found->second;
        watched.waiting = true;
        ++watched.waits;
        UnlistLocked(watched);
    }
}

void DescriptorWatch::Resume(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(token);
    if (found != watched_.end() && found->second.waiting) {
        found->second.waiting = false;
        // A thread that waits without a timeout must start the period after
        // which it watches the descriptor again.
        if (untimed_) {
            WakeLocked();
        }
    }
}

void DescriptorWatch::WakeLocked()
{
    untimed_ = false;
    const uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) != sizeof one) {
        // A full counter still wakes the thread.
    }
}

int DescriptorWatch::LookLocked(bool expired)
{
    bool timed = false;
    for (auto &[token, watched] : watched_) {
        if (watched.listed) {
            continue;
        }
        const bool quiet = watched.waits == watched.seen; // no wait began in the period
        if (expired) {
            watched.seen = watched.waits;
            if (quiet && !watched.waiting) {
                ListLocked(token, watched);
                continue;
            }
            // The same wait pending for a whole period: nothing to look at
            // until its Resume wakes the thread.
            if (quiet) {
                continue;
            }
        }
        timed = true;
    }
    untimed_ = !timed;
    return timed ? kQuietMs : -1;
}

void DescriptorWatch::Run()
{
    const AltStack altStack; // the watchdogs' magic close runs here too
    // Its own name, not that of the thread that first added a descriptor
    // (an interrupt worker, say), so tools and tests tell them apart.
    pthread_setname_np(pthread_self(), threadName_);
    std::array<epoll_event, 16> events{};
    int timeout = -1;
    for (;;) {
        const int ready = epoll_wait(epoll_.get(), events.data(), events.size(), timeout);
        {
            const std::lock_guard lock(mutex_);
            timeout = LookLocked(ready == 0);
        }
        for (int index = 0; index < ready; ++index) {
            const uint64_t token = events[static_cast<std::size_t>(index)].data.u64;
            // epoll's event bits are poll's.
            const auto revents = static_cast<short>(events[static_cast<std::size_t>(index)].events);
            if (token == 0) {
                uint64_t count = 0;
                while (read(wake_.get(), &count, sizeof count) > 0) {
                }
                continue;
            }
            Fired fired;
            {
                // A descriptor removed or taken out meanwhile may be closed,
                // or polled by its owner: only those still watched are read
                // or called back for.
                const std::lock_guard lock(mutex_);
                const auto found = watched_.find(token);
                if (found == watched_.end() || !found->second.listed) {
                    continue;
                }
                if (found->second.counter && (revents & POLLIN) != 0) {
                    uint64_t count = 0;
                    while (read(found->second.fd, &count, sizeof count) > 0) {
                    }
                }
                fired = found->second.fired;
            }
            if (!fired(revents)) {
                const std::lock_guard lock(mutex_);
                const auto found = watched_.find(token);
                if (found != watched_.end()) {
                    UnlistLocked(found->second);
                    watched_.erase(found);
                }
            }
        }
    }
}

} // namespace keldro::pci
