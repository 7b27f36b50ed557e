// Whether this machine is using a PCI device: what bind must never take from
// it. Read from sysfs and /proc under the library's system root, so tests
// show it stand-in machines.
#pragma once

#include "Inventory.h"

#include <map>
#include <string>
#include <vector>

namespace keldrocards {

// One use of a device, with what would end it.
struct Use
{
    std::string cause; // "its disk vda is swap (/proc/swaps)"
    std::string fix;
};

class MachineUse
{
public:
    // Reads the machine's mounts, swap, block devices and their holders,
    // network interfaces and routes, USB devices and display outputs once.
    static MachineUse Read();

    // Every use of the device, its own (a bridge, the boot display) and
    // those of what hangs below it; empty when bind may take it.
    std::vector<Use> Of(const PciDevice &device) const;

private:
    std::map<std::string, std::vector<Use>> uses_; // by PCI address
};

} // namespace keldrocards
