#include "DescriptorWatch.h"

#include "keldro/AltStack.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace keldro::pci {

DescriptorWatch::DescriptorWatch(const char *threadName)
    : threadName_(threadName), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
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
    watched_.emplace(token, std::move(watched));
    if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
    }
    WakeLocked();
    return token;
}

void DescriptorWatch::Remove(uint64_t token)
{
    const std::lock_guard lock(mutex_);
    // An owned descriptor is closed here even while the thread polls it:
    // poll keeps the file until it returns, and a number reused meanwhile is
    // looked up by its token before anything is done for it. The thread must
    // not poll one its owner closes once this returns, hence the wake.
    if (watched_.erase(token) > 0) {
        WakeLocked();
    }
}

void DescriptorWatch::WakeLocked()
{
    const uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) != sizeof one) {
        // A full counter still wakes the thread.
    }
}

void DescriptorWatch::Run()
{
    const AltStack altStack; // the watchdogs' magic close runs here too
    // Its own name, not that of the thread that first added a descriptor
    // (an interrupt worker, say), so tools and tests tell them apart.
    pthread_setname_np(pthread_self(), threadName_);
    std::vector<pollfd> polled;
    std::vector<uint64_t> tokens;
    for (;;) {
        polled.assign(1, {wake_.get(), POLLIN, 0});
        tokens.clear();
        {
            const std::lock_guard lock(mutex_);
            for (const auto &[token, watched] : watched_) {
                polled.push_back({watched.fd, watched.events, 0});
                tokens.push_back(token);
            }
        }
        if (poll(polled.data(), polled.size(), -1) <= 0) {
            continue;
        }
        uint64_t count = 0;
        while (read(wake_.get(), &count, sizeof count) > 0) {
        }
        for (std::size_t index = 0; index < tokens.size(); ++index) {
            const short revents = polled[index + 1].revents;
            if (revents == 0) {
                continue;
            }
            Fired fired;
            {
                // A descriptor removed meanwhile may be closed, or its
                // number taken by another file: only those still watched
                // are read or called back for.
                const std::lock_guard lock(mutex_);
                const auto found = watched_.find(tokens[index]);
                if (found == watched_.end()) {
                    continue;
                }
                if (found->second.counter && (revents & POLLIN) != 0) {
                    while (read(found->second.fd, &count, sizeof count) > 0) {
                    }
                }
                fired = found->second.fired;
            }
            if (!fired(revents)) {
                const std::lock_guard lock(mutex_);
                watched_.erase(tokens[index]);
            }
        }
    }
}

} // namespace keldro::pci
