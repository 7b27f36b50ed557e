/*
 * Turns the interrupt counts of an InterruptSource into single wait results. Wait opens the source
 * through open_ if none is open, then polls it with mutex_ released, so that Abort, Retire and
 * Lose can set their flag under the lock and wake it through the eventfd. A count above one is
 * kept in backlog_ and handed out by later waits without polling. service_ runs with mutex_
 * released.
 */
#include "PciInterrupts.h"

#include "keldro/Report.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace keldro::pci {

PciInterrupts::PciInterrupts(std::string device, Open open, Service service)
    : device_(std::move(device)), open_(std::move(open)), service_(std::move(service)),
      abortFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

bool PciInterrupts::OpenLocked(std::string &error)
{
    if (source_ == nullptr) {
        source_ = open_(error);
    }
    return source_ != nullptr;
}

// Counts not yet delivered go with the source they came from, so a newly opened one starts with no
// backlog.
void PciInterrupts::CloseLocked()
{
    source_.reset();
    backlog_ = 0;
}

WaitResult PciInterrupts::Wait(uint32_t groups)
{
    CosInputs inputs;
    // What the caller sees wherever service_ writes no input.
    inputs.fill(0xFF);
    std::unique_lock lock(mutex_);
    if (retired_) {
        return WaitResult::Failed(ENODEV);
    }
    if (pending_) {
        return WaitResult::Failed(EBUSY);
    }
    if (!abortFd_.valid()) {
        ReportFault(device_, "cannot create the eventfd that aborts waits");
        return WaitResult::Failed(ENOMEM);
    }
    if (unacknowledged_) {
        // INTx stayed masked: nothing more comes until the interrupts are
        // opened again, which unmasks it.
        unacknowledged_ = false;
        CloseLocked();
        return WaitResult::Failed(EIO);
    }
    if (backlog_ > 0) {
        --backlog_;
        ++delivered_;
        lock.unlock();
        service_(inputs, groups, Phase::Backlog);
        return {true, 0, inputs};
    }
    std::string error;
    if (!OpenLocked(error)) {
        lock.unlock();
        ReportFault(device_, error);
        return WaitResult::Failed(ENODEV);
    }
    // Set before the lock is dropped: an Abort that lands just ahead of poll finds the wait
    // pending, and its eventfd write makes poll return at once.
    pending_ = true;
    aborted_ = false;
    lost_ = false;
    // The reference outlives the unlocked poll because a second Wait stops at EBUSY and Lose
    // leaves source_ alone while pending_ is set.
    InterruptSource &source = *source_;
    const std::vector<int> &descriptors = source.Descriptors();
    std::vector<pollfd> &polled = polled_;
    polled.resize(1 + descriptors.size());
    source.Waiting(true);
    for (;;) {
        // Slot 0 is the eventfd; the source's descriptors follow in order, so the span given to
        // Take starts at slot 1.
        polled[0] = {abortFd_.get(), POLLIN, 0};
        for (std::size_t index = 0; index < descriptors.size(); ++index) {
            polled[index + 1] = {descriptors[index], POLLIN, 0};
        }
        lock.unlock();
        const int ready = poll(polled.data(), polled.size(), -1);
        lock.lock();
        if (retired_ || aborted_ || lost_) {
            // Only Abort, Retire and Lose signal the eventfd, and only for a
            // pending wait: emptied here, it is empty at every wait's start.
            uint64_t drained = 0;
            while (read(abortFd_.get(), &drained, sizeof drained) > 0) {
            }
            pending_ = false;
            source.Waiting(false);
            // Retired outranks lost, and lost outranks aborted: a wait both aborted and lost
            // closes the source and gives ENODEV, not ECANCELED.
            if (retired_ || !lost_) {
                return WaitResult::Failed(retired_ ? ENODEV : ECANCELED);
            }
            CloseLocked();
            lock.unlock();
            service_(inputs, groups, Phase::Lost);
            return WaitResult::Failed(ENODEV);
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        const std::optional<uint64_t> fresh =
            ready < 0 ? std::nullopt : source.Take(std::span(polled).subspan(1), error);
        if (!fresh) {
            // Nothing of the device stays open: the next wait or access
            // checks its binding and opens it again.
            pending_ = false;
            source.Waiting(false);
            CloseLocked();
            lock.unlock();
            service_(inputs, groups, Phase::Lost);
            ReportFault(device_, ready < 0 ? "cannot wait for interrupts: " + Explain("poll", errno)
                                           : error);
            return WaitResult::Failed(ENODEV);
        }
        // A wake without a new interrupt polls again; going on would wrap the subtraction below.
        if (*fresh == 0) {
            continue;
        }
        // This wait delivers one of the fresh interrupts: of 3, 2 stay in backlog_ for the next
        // two waits.
        backlog_ += *fresh - 1;
        ++delivered_;
        pending_ = false;
        source.Waiting(false);
        break;
    }
    lock.unlock();
    // The interrupt counts as delivered even if this fails; the failure shows only in the
    // following wait.
    if (!service_(inputs, groups, Phase::Interrupt)) {
        lock.lock();
        unacknowledged_ = true;
    }
    return {true, 0, inputs};
}

bool PciInterrupts::Abort()
{
    const std::lock_guard lock(mutex_);
    if (!pending_ || aborted_) {
        return false;
    }
    aborted_ = true;
    const uint64_t one = 1;
    return write(abortFd_.get(), &one, sizeof one) == sizeof one;
}

void PciInterrupts::Retire()
{
    const std::lock_guard lock(mutex_);
    retired_ = true;
    const uint64_t one = 1;
    if (abortFd_.valid() && write(abortFd_.get(), &one, sizeof one) != sizeof one) {
        // A full counter still wakes the wait.
    }
}

// With a wait pending, this returns before the source is closed.
void PciInterrupts::Lose()
{
    const std::lock_guard lock(mutex_);
    if (!pending_) {
        CloseLocked();
        return;
    }
    // The pending wait closes what it polls once it wakes.
    lost_ = true;
    const uint64_t one = 1;
    if (abortFd_.valid() && write(abortFd_.get(), &one, sizeof one) != sizeof one) {
        // A full counter still wakes the wait.
    }
}

// False as soon as an abort is requested, even if that wait has not returned yet.
bool PciInterrupts::WaitPending() const
{
    const std::lock_guard lock(mutex_);
    return pending_ && !aborted_;
}

uint64_t PciInterrupts::Delivered() const
{
    const std::lock_guard lock(mutex_);
    return delivered_;
}

} // namespace keldro::pci
