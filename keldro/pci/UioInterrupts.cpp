#include "UioInterrupts.h"

#include "keldro/Report.h"
#include "keldro/SystemRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldro::pci {

UioInterrupts::UioInterrupts(std::string device, Locate locate, Service service)
    : device_(std::move(device)), locate_(std::move(locate)), service_(std::move(service)),
      abortFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

bool UioInterrupts::OpenLocked(std::string &error)
{
    if (nodeFd_.valid() || !locate_) {
        return true;
    }
    const auto path = locate_(error);
    if (!path) {
        return false;
    }
    nodeFd_.reset(open(path->c_str(), O_RDWR | O_CLOEXEC));
    struct stat node
    {
    };
    if (!nodeFd_.valid() || fstat(nodeFd_.get(), &node) != 0) {
        error = Explain(*path, errno);
        nodeFd_.reset();
        return false;
    }
    // A plain file polls readable for ever: the wait would spin. FIFOs stand
    // in for the device in tests.
    if (!S_ISCHR(node.st_mode) && !(S_ISFIFO(node.st_mode) && StandInSystemRoot())) {
        error = *path + " is not a character device, as a UIO node is";
        nodeFd_.reset();
        return false;
    }
    counted_ = false;
    return true;
}

WaitResult UioInterrupts::Wait(uint32_t groups)
{
    CosInputs inputs;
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
        // INTx stayed masked: nothing more comes until the node is opened
        // again, which unmasks it.
        unacknowledged_ = false;
        backlog_ = 0;
        nodeFd_.reset();
        return WaitResult::Failed(EIO);
    }
    if (backlog_ > 0) {
        --backlog_;
        ++delivered_;
        lock.unlock();
        service_(inputs, groups, Phase::Backlog);
        return {true, 0, inputs};
    }
    const bool wasOpen = nodeFd_.valid();
    std::string error;
    if (!OpenLocked(error)) {
        lock.unlock();
        ReportFault(device_, error);
        return WaitResult::Failed(ENODEV);
    }
    pending_ = true;
    aborted_ = false;
    const int node = nodeFd_.get();
    if (!wasOpen && node >= 0) {
        // An interrupt that came before the node was opened left INTx
        // masked: unmasking lets it fire again, now counted.
        lock.unlock();
        service_(inputs, groups, Phase::Opened);
        lock.lock();
    }
    for (;;) {
        lock.unlock();
        pollfd fds[2] = {{abortFd_.get(), POLLIN, 0}, {node, POLLIN, 0}};
        const int ready = poll(fds, node >= 0 ? 2 : 1, -1);
        lock.lock();
        if (retired_ || aborted_) {
            // Only Abort and Retire signal the eventfd, and only for a
            // pending wait: emptied here, it is empty at every wait's start.
            uint64_t drained = 0;
            while (read(abortFd_.get(), &drained, sizeof drained) > 0) {
            }
            pending_ = false;
            return WaitResult::Failed(retired_ ? ENODEV : ECANCELED);
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (node >= 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
            // Nothing of the device stays open: the next wait or access
            // checks its binding and opens it again.
            pending_ = false;
            nodeFd_.reset();
            counted_ = false;
            backlog_ = 0;
            lock.unlock();
            service_(inputs, groups, Phase::Lost);
            ReportFault(device_, "the interrupt node failed; the device is gone or unbound");
            return WaitResult::Failed(ENODEV);
        }
        if (node < 0 || (fds[1].revents & POLLIN) == 0) {
            continue;
        }
        uint32_t count = 0;
        if (::read(node, &count, sizeof count) != sizeof count) {
            continue;
        }
        // The first count read has no earlier one to compare with; the
        // kernel masks INTx at each interrupt, so it stands for one.
        const uint32_t fresh = counted_ ? count - lastCount_ : 1;
        lastCount_ = count;
        counted_ = true;
        if (fresh == 0) {
            continue;
        }
        backlog_ += fresh - 1;
        ++delivered_;
        pending_ = false;
        break;
    }
    lock.unlock();
    if (!service_(inputs, groups, Phase::Interrupt)) {
        lock.lock();
        unacknowledged_ = true;
    }
    return {true, 0, inputs};
}

bool UioInterrupts::Abort()
{
    const std::lock_guard lock(mutex_);
    if (!pending_ || aborted_) {
        return false;
    }
    aborted_ = true;
    const uint64_t one = 1;
    return write(abortFd_.get(), &one, sizeof one) == sizeof one;
}

void UioInterrupts::Retire()
{
    const std::lock_guard lock(mutex_);
    retired_ = true;
    const uint64_t one = 1;
    if (abortFd_.valid() && write(abortFd_.get(), &one, sizeof one) != sizeof one) {
        // A full counter still wakes the wait.
    }
}

bool UioInterrupts::WaitPending() const
{
    const std::lock_guard lock(mutex_);
    return pending_ && !aborted_;
}

uint64_t UioInterrupts::Delivered() const
{
    const std::lock_guard lock(mutex_);
    return delivered_;
}

} // namespace keldro::pci
