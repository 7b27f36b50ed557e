/*
 * Finds what holds a PCI device by handing one machine snapshot and one shared result list to a
 * table of modules in turn. Read takes the snapshot first; Of and Holding then query it.
 */
#include "InUse.h"

namespace keldrocards {
namespace {

using Module = void (*)(const inuse::Machine &, const PciDevice &, inuse::Uses &);

// A new kind of holder is one more module here.
constexpr Module kModules[] = {
    inuse::HostDevices, inuse::Display,  inuse::Block,     inuse::Shares,
    inuse::Network,     inuse::Usb,      inuse::Console,   inuse::Watchdog,
    inuse::Sriov,       inuse::Children, inuse::OpenNodes,
};

} // namespace

MachineUse MachineUse::Read(Disks disks)
{
    MachineUse use;
    use.machine_ = inuse::Machine::Read();
    // Carried inside the snapshot, so the modules need no extra parameter for it.
    use.machine_.exclusiveOpens = disks == Disks::AskTheKernel;
    return use;
}

std::vector<Use> MachineUse::Of(const PciDevice &device) const
{
    std::vector<Use> uses;
    for (const Module module : kModules) {
        module(machine_, device, uses);
    }
    return uses;
}

std::vector<Use> MachineUse::Holding(const PciDevice &device) const
{
    std::vector<Use> uses;
    inuse::OpenNodes(machine_, device, uses);
    return uses;
}

} // namespace keldrocards
