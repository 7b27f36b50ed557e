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
    // No events asked: POLLERR and POLLHUP still come, and an interrupt
    // (POLLIN) is not reported.
    return Nodes().Add(std::move(node), 0, [gone = std::move(gone)](short) {
        gone();
        return false;
    });
}

void StopWatchingNode(uint64_t token)
{
    Nodes().Remove(token);
}

void PauseNodeWatch(uint64_t token)
{
    Nodes().Pause(token);
}

void ResumeNodeWatch(uint64_t token)
{
    Nodes().Resume(token);
}

} // namespace keldro::pci
