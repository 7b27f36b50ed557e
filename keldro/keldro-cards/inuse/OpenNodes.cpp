// Processes that hold a device node of the function open, found as fuser
// finds them: by what each descriptor reaches. Unbinding under such a
// process pulls the device from under it; for vfio-pci the kernel's unbind
// even waits, uninterruptibly, until the process lets go.
#include "Holders.h"

#include <algorithm>
#include <map>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace keldrocards::inuse {
namespace {

// The function's nodes by what a descriptor of them reaches, each with the
// name a user knows it by.
std::map<NodeId, std::string> NodeIds(const PciDevice &device)
{
    std::map<NodeId, std::string> ids;
    const auto add = [&ids](const std::string &path, std::optional<NodeId> id) {
        if (id) {
            ids.emplace(*id, path);
        }
    };
    for (const Node &node : NodesOf(device)) {
        const std::string path = "/dev/" + node.name;
        unsigned major = 0;
        unsigned minor = 0;
        if (std::sscanf(node.number.c_str(), "%u:%u", &major, &minor) == 2) {
            // Whatever path opened it: /dev/disk/by-id, a container's /dev.
            add(path, NodeId{true, node.block, makedev(major, minor), 0});
        }
        add(path, IdOf(path));
        // The first watchdog's driver also serves the old /dev/watchdog.
        if (node.name == "watchdog0") {
            add("/dev/watchdog", IdOf("/dev/watchdog"));
        }
    }
    // The group's node has no device in sysfs below the function.
    if (device.iommuGroup) {
        const std::string group = "/dev/vfio/" + std::to_string(*device.iommuGroup);
        add(group, IdOf(group));
    }
    return ids;
}

} // namespace

void OpenNodes(const Machine &machine, const PciDevice &device, Uses &uses)
{
    const std::map<NodeId, std::string> ids = NodeIds(device);
    std::map<int, std::vector<std::string>> held; // by PID: what it holds
    std::map<int, const OpenFile *> processes;
    std::vector<const OpenFile *> untied;
    for (const OpenFile &file : machine.openFiles) {
        std::string what;
        if (file.id) {
            if (const auto found = ids.find(*file.id); found != ids.end()) {
                what = found->second;
            }
        } else if (file.target == "anon_inode:[vfio-device]") {
            // Newer kernels name the device in the descriptor's fdinfo.
            const std::string syspath =
                file.fdinfo.empty() ? "" : file.fdinfo.substr(file.fdinfo.find(':') + 1);
            const std::string trimmed =
                syspath.substr(std::min(syspath.find_first_not_of(" \t"), syspath.size()));
            if (trimmed.empty()) {
                untied.push_back(&file);
            } else if (const std::string tail = "/" + device.address;
                       trimmed.size() >= tail.size() &&
                       trimmed.compare(trimmed.size() - tail.size(), std::string::npos, tail) ==
                           0) {
                what = "a VFIO device descriptor of it";
            }
        }
        if (!what.empty() && StillOpenAfterUdev(file)) {
            auto &list = held[file.pid];
            if (std::find(list.begin(), list.end(), what) == list.end()) {
                list.push_back(what);
            }
            processes[file.pid] = &file;
        }
    }
    for (const auto &[pid, what] : held) {
        uses.push_back({ProcessText(*processes[pid]) + " holds " + Join(what) + " open",
                        "end it, or have it close " +
                            (what.size() == 1 ? "it" : std::string("them")) + " (kill " +
                            std::to_string(pid) + ")"});
    }
    // Kernels before the fdinfo names the device (Debian 12's 6.1 among
    // them) do not tie a kept descriptor to its device. vfio-pci enables
    // the device while it is open and disables it at the last close, so an
    // enable count of 0 clears it; anything else, and any such descriptor
    // may be its.
    const std::string enabled = Line("/sys/bus/pci/devices/" + device.address + "/enable");
    if (device.driver == "vfio-pci" && enabled != "0") {
        for (const OpenFile *file : untied) {
            if (held.count(file->pid) != 0) {
                continue;
            }
            uses.push_back(
                {ProcessText(*file) +
                     " holds a VFIO device descriptor that this kernel does not tie to "
                     "its device, so it may be this one's" +
                     (enabled == "1" ? " (the device is enabled, as while VFIO has it open)" : ""),
                 "end it, or have it close its VFIO devices (kill " + std::to_string(file->pid) +
                     ")"});
            held[file->pid];
        }
    }
    if (machine.unreadableProcesses > 0 && geteuid() == 0) {
        uses.push_back({"the open files of " + std::to_string(machine.unreadableProcesses) +
                            " processes could not be read, so what holds the device is not known",
                        "run where /proc shows every process (not in a container)"});
    }
}

} // namespace keldrocards::inuse
