// Waits for a card's interrupts on a thread of its own, as the window's
// interrupt worker does, and hands each to the thread that made it through
// a queue and a descriptor that thread can poll beside others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace keldrocards {

struct Interrupt
{
    uint64_t count = 0; // 1 for the first of the wait
    std::chrono::system_clock::time_point when;
    std::chrono::steady_clock::time_point steady;
    std::vector<uint8_t> samples; // A, B, C of each group; empty for a generic wait
};

// The milliseconds to give poll for what is left of a wait: rounded up,
// none when it is over, and at most what poll takes (about 24.8 days), so
// a longer wait is waited in steps.
int PollTimeout(std::chrono::steady_clock::duration left);

class Waiter
{
public:
    // groups 0: WaitForIRQ; else COSWaitForIRQ with that many groups.
    // Ends by itself after limit interrupts (0: no limit) or a failed wait.
    Waiter(int32_t card, uint32_t groups, uint64_t limit);
    // Stops it first: no wait is left pending.
    ~Waiter();
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;

    // Readable while interrupts are queued or the thread has ended.
    int fd() const { return state_->event; }
    // Takes the interrupts queued so far.
    std::vector<Interrupt> Take();
    bool Finished();
    // The failed wait's error code (ECANCELED after Stop), if it ended so.
    std::optional<int> Error();
    // Whether a wait call is blocked in the card now (the library's word).
    bool Pending() const;

    // Ends the thread: aborts its pending wait through AbortRequest, again
    // if the wait was not blocked yet when asked, until the thread ends.
    // False when the card refused every abort for as long as patience: the
    // thread is still blocked in the card, and the caller must not go on
    // as if the card were free.
    bool Stop(std::chrono::milliseconds patience = std::chrono::seconds(5));

    // Blocks until the thread ends or until the deadline; true if ended.
    bool WaitFinished(std::chrono::steady_clock::time_point deadline);

private:
    // What the thread touches. Shared with it, so that a thread left
    // blocked in a card that refused its abort outlives this object safely.
    struct State
    {
        State();
        ~State();
        State(const State &) = delete;
        State &operator=(const State &) = delete;
        void Signal();

        int event = -1;
        std::mutex mutex;
        std::condition_variable finishedChanged;
        std::deque<Interrupt> queue;
        bool stopping = false;
        bool finished = false;
        std::optional<int> error;
    };

    static void Run(const std::shared_ptr<State> &state, int32_t card, uint32_t groups,
                    uint64_t limit);

    int32_t card_;
    bool refused_ = false; // a Stop ran out of patience: no second wait for it
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace keldrocards
