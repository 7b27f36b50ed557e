#include "Waiter.h"

#include <KELDRO.h>
#include <KeldroError.h>
#include <cstdint>
#include <keldro/Control.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace keldrocards {

using namespace std::chrono_literals;

Waiter::Waiter(int32_t card, uint32_t groups, uint64_t limit)
    : card_(card), groups_(groups), limit_(limit)
{
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) {
        throw std::runtime_error("cannot make an eventfd");
    }
    thread_ = std::thread([this] { Run(); });
}

Waiter::~Waiter()
{
    Stop();
    if (thread_.joinable()) {
        // Only after a refused abort: the wait stays blocked in the card
        // and must not outlive its object's thread handle.
        thread_.detach();
    }
    close(event_);
}

void Waiter::Signal()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(event_, &one, sizeof one);
}

void Waiter::Run()
{
    std::vector<uint8_t> samples(3 * std::size_t{groups_});
    for (uint64_t count = 1; limit_ == 0 || count <= limit_; ++count) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        const uint32_t result =
            groups_ == 0 ? WaitForIRQ(card_) : COSWaitForIRQ(card_, groups_, samples.data());
        const auto error = static_cast<int>(keldro::LastError()); // before any other call
        Interrupt interrupt{count, std::chrono::system_clock::now(),
                            std::chrono::steady_clock::now(), samples};
        std::lock_guard lock(mutex_);
        if (result == 0) {
            error_ = error;
            break;
        }
        queue_.push_back(std::move(interrupt));
        Signal();
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    finishedChanged_.notify_all();
    Signal();
}

std::vector<Interrupt> Waiter::Take()
{
    uint64_t ignored = 0;
    [[maybe_unused]] const ssize_t read = ::read(event_, &ignored, sizeof ignored);
    std::lock_guard lock(mutex_);
    std::vector<Interrupt> taken(queue_.begin(), queue_.end());
    queue_.clear();
    if (finished_) {
        Signal(); // stays readable: the end is news until the caller has seen it
    }
    return taken;
}

bool Waiter::Finished()
{
    std::lock_guard lock(mutex_);
    return finished_;
}

std::optional<int> Waiter::Error()
{
    std::lock_guard lock(mutex_);
    return error_;
}

bool Waiter::Pending() const
{
    return keldro::WaitPending(card_);
}

bool Waiter::WaitFinished(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    return finishedChanged_.wait_until(lock, deadline, [this] { return finished_; });
}

bool Waiter::Stop(std::chrono::milliseconds patience)
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // An abort with no wait blocked yet is forgotten by the card, so ask
    // only once one is, and again until the thread is gone.
    while (!WaitFinished(std::chrono::steady_clock::now() + 10ms)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        if (Pending()) {
            AbortRequest(card_);
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    return true;
}

} // namespace keldrocards
