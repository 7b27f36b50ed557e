#include "DescriptorWatch.h"

#include "keldro/AltStack.h"

#include <array>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace keldro::pci {

DescriptorWatch::DescriptorWatch(const char *threadName)
    : threadName_(threadName), epoll_(epoll_create1(EPOLL_CLOEXEC))
{
}

uint64_t DescriptorWatch::Add(Descriptor owned, short events, Fired fired)
{
    const int fd = owned.get();
    const std::lock_guard lock(mutex_);
    return AddLocked({std::move(owned), fd, events, false, false, std::move(fired)});
}

uint64_t DescriptorWatch::AddCounter(int eventFd, Fired fired)
{
    const std::lock_guard lock(mutex_);
    return AddLocked({Descriptor(), eventFd, POLLIN, true, false, std::move(fired)});
}

uint64_t DescriptorWatch::AddLocked(Watched watched)
{
    const uint64_t token = ++lastToken_;
    const auto added = watched_.emplace(token, std::move(watched)).first;
    ListLocked(token, added->second);
    if (!started_ && epoll_.valid()) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
    }
    return token;
}

bool DescriptorWatch::ListLocked(uint64_t token, const Watched &watched)
{
    // A descriptor epoll refuses (a plain file, which never fails) simply
    // never fires, as poll would not report it for the events asked.
    epoll_event event{};
    event.events = static_cast<uint32_t>(static_cast<unsigned short>(watched.events));
    event.data.u64 = token;
    return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watched.fd, &event) == 0;
}

void DescriptorWatch::UnlistLocked(const Watched &watched)
{
    // Once this returns, the thread's wait no longer holds the descriptor, so
    // its owner may close it; an event already collected for it is looked up
    // by its token, which is then gone or paused.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watched.fd, nullptr);
}

void DescriptorWatch::Remove(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(token);
    if (found == watched_.end()) {
        return;
    }
    if (!found->second.paused) {
        UnlistLocked(found->second);
    }
    watched_.erase(found);
}

void DescriptorWatch::Pause(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(token);
    if (found != watched_.end() && !found->second.paused) {
        UnlistLocked(found->second);
        found->second.paused = true;
    }
}

void DescriptorWatch::Resume(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    const auto found = watched_.find(token);
    if (found != watched_.end() && found->second.paused) {
        found->second.paused = false;
        // A descriptor that failed meanwhile is reported at once.
        ListLocked(token, found->second);
    }
}

void DescriptorWatch::Run()
{
    const AltStack altStack; // the watchdogs' magic close runs here too
    // Its own name, not that of the thread that first added a descriptor
    // (an interrupt worker, say), so tools and tests tell them apart.
    pthread_setname_np(pthread_self(), threadName_);
    std::array<epoll_event, 16> events{};
    for (;;) {
        const int ready = epoll_wait(epoll_.get(), events.data(), events.size(), -1);
        for (int index = 0; index < ready; ++index) {
            const uint64_t token = events[static_cast<std::size_t>(index)].data.u64;
            // epoll's event bits are poll's.
            const auto revents = static_cast<short>(events[static_cast<std::size_t>(index)].events);
            Fired fired;
            {
                // A descriptor removed or paused meanwhile may be closed, or
                // polled by its owner: only those still watched are read or
                // called back for.
                const std::lock_guard lock(mutex_);
                const auto found = watched_.find(token);
                if (found == watched_.end() || found->second.paused) {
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
                    if (!found->second.paused) {
                        UnlistLocked(found->second);
                    }
                    watched_.erase(found);
                }
            }
        }
    }
}

} // namespace keldro::pci
