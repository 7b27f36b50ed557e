/*
 * Blocks in the library's wait calls on a separate thread and queues each interrupt for the thread
 * that owns the Waiter. Run pushes to the queue under the mutex and writes to the eventfd; the
 * owner polls that descriptor and calls Take, which empties both. Ending uses the same mutex: Stop
 * sets stopping, aborts the blocked call and waits for finished. The shared State is
 * reference-counted, since a thread whose abort was refused can outlast its Waiter.
 */
#include "Waiter.h"

#include <KELDRO.h>
#include <KeldroError.h>
#include <algorithm>
#include <cstdint>
#include <keldro/Control.h>
#include <limits>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace keldrocards {

using namespace std::chrono_literals;

int PollTimeout(std::chrono::steady_clock::duration left)
{
    // 0.2 ms left gives 1, so poll does not spin on zero waits just before the deadline. An
    // overdue -3 is clamped to 0, because a negative time-out would make poll block for good.
    const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
}

Waiter::State::State()
{
    // Non-blocking, so that the read in Take returns at once when nothing was signalled.
    event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) {
        throw std::runtime_error("cannot make an eventfd");
    }
}

Waiter::State::~State()
{
    close(event);
}

void Waiter::State::Signal()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(event, &one, sizeof one);
}

Waiter::Waiter(int32_t card, uint32_t groups, uint64_t limit)
    : card_(card), state_(std::make_shared<State>())
{
    thread_ = std::thread(Run, state_, card, groups, limit);
}

Waiter::~Waiter()
{
    if (!refused_) {
        Stop();
    }
    if (thread_.joinable()) {
        // Only after a refused abort: the wait stays blocked in the card.
        // The thread holds its own share of the state it writes to.
        thread_.detach();
    }
}

void Waiter::Run(const std::shared_ptr<State> &state, int32_t card, uint32_t groups, uint64_t limit)
{
    std::vector<uint8_t> samples(3 * std::size_t{groups});
    for (uint64_t count = 1; limit == 0 || count <= limit; ++count) {
        {
            // Held only for this look at stopping: keeping it through the blocking call below
            // would lock out Take and Stop.
            std::lock_guard lock(state->mutex);
            if (state->stopping) {
                break;
            }
        }
        const uint32_t result =
            groups == 0 ? WaitForIRQ(card) : COSWaitForIRQ(card, groups, samples.data());
        const auto error = static_cast<int>(keldro::LastError()); // before any other call
        // Stamped before taking the lock, so a busy owner does not delay the times. The samples
        // are copied because the next wait reuses the buffer.
        Interrupt interrupt{count, std::chrono::system_clock::now(),
                            std::chrono::steady_clock::now(), samples};
        std::lock_guard lock(state->mutex);
        if (result == 0) {
            state->error = error;
            break;
        }
        state->queue.push_back(std::move(interrupt));
        state->Signal();
    }
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finishedChanged.notify_all();
    state->Signal();
}

std::vector<Interrupt> Waiter::Take()
{
    // Reset the counter before emptying the queue. The other way round, an interrupt pushed in
    // between would lose its signal and sit unseen until the next one.
    uint64_t ignored = 0;
    [[maybe_unused]] const ssize_t read = ::read(state_->event, &ignored, sizeof ignored);
    std::lock_guard lock(state_->mutex);
    std::vector<Interrupt> taken(state_->queue.begin(), state_->queue.end());
    state_->queue.clear();
    if (state_->finished) {
        state_->Signal(); // stays readable: the end is news until the caller has seen it
    }
    return taken;
}

bool Waiter::Finished()
{
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

std::optional<int> Waiter::Error()
{
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

bool Waiter::Pending() const
{
    return keldro::WaitPending(card_);
}

bool Waiter::WaitFinished(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(state_->mutex);
    return state_->finishedChanged.wait_until(lock, deadline, [this] { return state_->finished; });
}

bool Waiter::Stop(std::chrono::milliseconds patience)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // An abort with no wait blocked yet is forgotten by the card, so ask
    // only once one is, and again until the thread is gone.
    while (!WaitFinished(std::chrono::steady_clock::now() + 10ms)) {
        if (std::chrono::steady_clock::now() > deadline) {
            refused_ = true;
            return false;
        }
        if (Pending()) {
            AbortRequest(card_);
        }
    }
    // finished is set shortly before the thread really returns, so join waits out the rest. A
    // repeated Stop finds nothing to join.
    if (thread_.joinable()) {
        thread_.join();
    }
    return true;
}

} // namespace keldrocards
