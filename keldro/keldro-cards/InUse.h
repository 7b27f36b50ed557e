// Whether this machine is using a PCI device: what bind must never take from
// it, and what unbind must not pull from under a process. Asked of the
// kernel where it answers (an exclusive open, every process's open files),
// read from sysfs and /proc under the library's system root otherwise, so
// tests show it stand-in machines. One module per kind of holder:
// inuse/Holders.h.
#pragma once

#include "Inventory.h"
#include "inuse/Holders.h"

#include <string>
#include <vector>

namespace keldrocards {

class MachineUse
{
public:
    // Reads the machine's mounts, swap, routes and every process's open
    // files once. Without exclusive opens, disks are judged by the records
    // alone, for a command that must open no device node (list, check).
    enum class Disks { AskTheKernel, RecordsOnly };
    static MachineUse Read(Disks disks = Disks::AskTheKernel);

    // Every use of the device, its own (a bridge, the boot display) and
    // those of what hangs below it; empty when bind may take it.
    std::vector<Use> Of(const PciDevice &device) const;

    // The processes that hold the device's nodes open: what unbind would
    // pull the device from under.
    std::vector<Use> Holding(const PciDevice &device) const;

private:
    inuse::Machine machine_;
};

} // namespace keldrocards
