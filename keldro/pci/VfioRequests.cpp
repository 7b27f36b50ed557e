#include "VfioRequests.h"

#include "keldro/AltStack.h"
#include "keldro/Descriptor.h"

#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace keldro::pci {
namespace {

struct Watched
{
    int fd;
    std::function<void()> asked;
};

class Requests
{
public:
    static Requests &Instance()
    {
        // Never destroyed: the thread outlives every static destructor.
        static Requests *const requests = new Requests;
        return *requests;
    }

    uint64_t Add(int fd, std::function<void()> asked)
    {
        const std::lock_guard lock(mutex_);
        const uint64_t token = ++lastToken_;
        watched_.emplace(token, Watched{fd, std::move(asked)});
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
        WakeLocked();
        return token;
    }

    void Remove(uint64_t token)
    {
        const std::lock_guard lock(mutex_);
        watched_.erase(token);
        // The thread must not poll the descriptor once its owner closes it.
        WakeLocked();
    }

private:
    Requests() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void WakeLocked()
    {
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) != sizeof one) {
            // A full counter still wakes the thread.
        }
    }

    void Run()
    {
        // Its own name, not that of the thread that first opened a device
        // (an interrupt worker, say), so tools and tests tell them apart.
        pthread_setname_np(pthread_self(), "keldro-vfio-req");
        const AltStack altStack; // the watchdogs' magic close runs here too
        std::vector<pollfd> polled;
        std::vector<uint64_t> tokens;
        for (;;) {
            polled.assign(1, {wake_.get(), POLLIN, 0});
            tokens.clear();
            {
                const std::lock_guard lock(mutex_);
                for (const auto &[token, watched] : watched_) {
                    polled.push_back({watched.fd, POLLIN, 0});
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
                if ((polled[index + 1].revents & POLLIN) == 0) {
                    continue;
                }
                std::function<void()> asked;
                {
                    // A descriptor removed meanwhile may be closed, or its
                    // number taken by another file: only those still
                    // watched are read.
                    const std::lock_guard lock(mutex_);
                    const auto found = watched_.find(tokens[index]);
                    if (found == watched_.end()) {
                        continue;
                    }
                    while (read(found->second.fd, &count, sizeof count) > 0) {
                    }
                    asked = found->second.asked;
                }
                asked();
            }
        }
    }

    std::mutex mutex_;
    std::map<uint64_t, Watched> watched_;
    uint64_t lastToken_ = 0;
    bool started_ = false;
    Descriptor wake_;
};

} // namespace

uint64_t WatchRequests(int fd, std::function<void()> asked)
{
    return Requests::Instance().Add(fd, std::move(asked));
}

void StopWatchingRequests(uint64_t token)
{
    Requests::Instance().Remove(token);
}

} // namespace keldro::pci
