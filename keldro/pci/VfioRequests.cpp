/*
 * Runs a callback on one shared watching thread each time a device's request eventfd is signalled.
 */
#include "VfioRequests.h"

#include "DescriptorWatch.h"

#include <poll.h>
#include <utility>

namespace keldro::pci {
namespace {

DescriptorWatch &Requests()
{
    // Never destroyed: the thread outlives every static destructor.
    static DescriptorWatch *const requests = new DescriptorWatch("keldro-vfio-req");
    return *requests;
}

} // namespace

uint64_t WatchRequests(int fd, std::function<void()> asked)
{
    return Requests().AddCounter(fd, [asked = std::move(asked)](short revents) {
        // A wake without POLLIN, such as an error on the descriptor, is no request.
        if ((revents & POLLIN) != 0) {
            asked();
        }
        return true;
    });
}

void StopWatchingRequests(uint64_t token)
{
    Requests().Remove(token);
}

} // namespace keldro::pci
