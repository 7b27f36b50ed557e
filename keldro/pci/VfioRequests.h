// vfio-pci asks for a device back through an eventfd when the device is
// being unbound, and the unbind waits until every descriptor of the device
// is closed. One thread watches the request eventfds of every VFIO device
// the library holds open, so that it lets go even while no call is made.
#pragma once

#include <cstdint>
#include <functional>

namespace keldro::pci {

// Calls asked on the watching thread each time fd, an eventfd, is
// signalled, until Remove; asked may still run once after Remove returns,
// so it must hold nothing that Remove's caller destroys. The watching
// thread starts at the first Add.
uint64_t WatchRequests(int fd, std::function<void()> asked);
void StopWatchingRequests(uint64_t token);

} // namespace keldro::pci
