#include "UioWatch.h"

#include "DescriptorWatch.h"

#include <utility>

namespace keldro::pci {
namespace {

DescriptorWatch &Nodes()
{
    // Never destroyed: the thread outlives every static destructor.
    static DescriptorWatch *const nodes = new DescriptorWatch("keldro-uio-node");
    return *nodes;
}

} // namespace

uint64_t WatchNode(Descriptor node, std::function<void()> gone)
{
    // No events asked: poll still reports POLLERR, POLLHUP and POLLNVAL, and
    // an interrupt (POLLIN) does not end it.
    return Nodes().Add(std::move(node), 0, [gone = std::move(gone)](short) {
        gone();
        return false;
    });
}

void StopWatchingNode(uint64_t token)
{
    Nodes().Remove(token);
}

} // namespace keldro::pci
