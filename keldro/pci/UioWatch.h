// A UIO node fails poll (POLLERR) once its device is unbound:
// uio_unregister_device wakes whoever polls it. One thread watches the nodes
// of every UIO card the library holds open, so that the library lets go of a
// device as soon as it goes, even while no call is made.
#pragma once

#include "keldro/Descriptor.h"

#include <cstdint>
#include <functional>

namespace keldro::pci {

// Calls gone once, on the watching thread, when node fails; then node is
// closed. StopWatchingNode closes it at once; gone may still run once after
// it returns, so gone must hold nothing that its caller destroys. The node
// must not fail already: a node that always fails tells nothing. The
// watching thread starts at the first call.
uint64_t WatchNode(Descriptor node, std::function<void()> gone);
void StopWatchingNode(uint64_t token);

// Every interrupt wakes whoever waits on the node, the watching thread too,
// though it asks for no interrupts. A wait on the device's own node sees an
// unbind itself (its poll fails), so while waits keep coming the node is
// left out of the watch; it is watched again within two short periods
// (DescriptorWatch::kQuietMs) once none is pending.
void PauseNodeWatch(uint64_t token);
void ResumeNodeWatch(uint64_t token);

} // namespace keldro::pci
