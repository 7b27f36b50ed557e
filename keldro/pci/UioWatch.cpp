#include "UioWatch.h"

#include "keldro/AltStack.h"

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

struct WatchedNode
{
    Descriptor node;
    std::function<void()> gone;
};

class Nodes
{
public:
    static Nodes &Instance()
    {
        // Never destroyed: the thread outlives every static destructor.
        static Nodes *const nodes = new Nodes;
        return *nodes;
    }

    uint64_t Add(Descriptor node, std::function<void()> gone)
    {
        const std::lock_guard lock(mutex_);
        const uint64_t token = ++lastToken_;
        watched_.emplace(token, WatchedNode{std::move(node), std::move(gone)});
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
        // Closed here even while the thread polls it: poll keeps the file
        // until it returns, and a number reused meanwhile is looked up by
        // its token before anything is done for it.
        if (watched_.erase(token) > 0) {
            WakeLocked();
        }
    }

private:
    Nodes() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void WakeLocked()
    {
        const uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) != sizeof one) {
            // A full counter still wakes the thread.
        }
    }

    void Run()
    {
        const AltStack altStack; // the watchdogs' magic close runs here too
        pthread_setname_np(pthread_self(), "keldro-uio-node");
        std::vector<pollfd> polled;
        std::vector<uint64_t> tokens;
        for (;;) {
            polled.assign(1, {wake_.get(), POLLIN, 0});
            tokens.clear();
            {
                const std::lock_guard lock(mutex_);
                for (const auto &[token, watched] : watched_) {
                    // No events asked: poll still reports POLLERR and POLLHUP,
                    // and an interrupt (POLLIN) does not end it.
                    polled.push_back({watched.node.get(), 0, 0});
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
                if ((polled[index + 1].revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
                    continue;
                }
                std::function<void()> gone;
                {
                    const std::lock_guard lock(mutex_);
                    const auto found = watched_.find(tokens[index]);
                    if (found == watched_.end()) {
                        continue;
                    }
                    gone = std::move(found->second.gone);
                    watched_.erase(found);
                }
                gone();
            }
        }
    }

    std::mutex mutex_;
    std::map<uint64_t, WatchedNode> watched_;
    uint64_t lastToken_ = 0;
    bool started_ = false;
    Descriptor wake_;
};

} // namespace

uint64_t WatchNode(Descriptor node, std::function<void()> gone)
{
    return Nodes::Instance().Add(std::move(node), std::move(gone));
}

void StopWatchingNode(uint64_t token)
{
    Nodes::Instance().Remove(token);
}

} // namespace keldro::pci
