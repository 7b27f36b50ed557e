/*
 * Parks a waiting caller on a condition variable until another thread aborts the wait or retires
 * the card; one mutex guards the flags.
 */
#include "NoInterrupts.h"

#include <cerrno>

namespace keldro {

WaitResult NoInterrupts::Wait(uint32_t)
{
    std::unique_lock lock(mutex_);
    if (retired_) {
        return WaitResult::Failed(ENODEV);
    }
    if (pending_) {
        return WaitResult::Failed(EBUSY);
    }
    pending_ = true;
    aborted_ = false;
    ended_.wait(lock, [this] { return aborted_ || retired_; });
    pending_ = false;
    return WaitResult::Failed(retired_ ? ENODEV : ECANCELED);
}

bool NoInterrupts::WaitPending() const
{
    const std::lock_guard lock(mutex_);
    // An aborted wait keeps pending_ set until its thread wakes, so it counts as ended here while
    // a new Wait still gets EBUSY.
    return pending_ && !aborted_;
}

bool NoInterrupts::Abort()
{
    const std::lock_guard lock(mutex_);
    if (!pending_ || aborted_) {
        return false;
    }
    aborted_ = true;
    ended_.notify_all();
    return true;
}

void NoInterrupts::Retire()
{
    const std::lock_guard lock(mutex_);
    retired_ = true;
    ended_.notify_all();
}

} // namespace keldro
