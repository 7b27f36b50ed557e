// What may hold a PCI device, one module per kind of holder. Each module
// looks at one device and adds what holds it, with the fix; the readings
// they share (mounts, swap, routes, every process's open files) are read
// once into a Machine. All paths are under the library's system root, so
// tests show stand-in machines.
#pragma once

#include "Inventory.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace keldrocards {

// One use of a device, with what would end it.
struct Use
{
    std::string cause; // "its disk vda is swap (/proc/swaps)"
    std::string fix;
};

namespace inuse {

using Uses = std::vector<Use>;

// What a descriptor or a device node reaches, as the kernel tells them
// apart: a device node by its type and number, whatever path opened it;
// anything else (a stand-in tree's plain files) by its file.
struct NodeId
{
    bool device = false; // a character or block device: kind and number count
    bool block = false;
    // Fixed widths: dev_t and ino_t change with _FILE_OFFSET_BITS on 32-bit
    // systems, and this header must mean one layout to every includer.
    uint64_t number = 0; // st_rdev, or st_dev for a file
    uint64_t inode = 0;  // for a file only
    bool operator<(const NodeId &other) const;
    bool operator==(const NodeId &other) const;
};
std::optional<NodeId> IdOf(const std::string &path); // a path under the system root

struct Mount
{
    std::string device; // "major:minor"
    std::string point;
    std::string type;
    std::string source;
};

// A descriptor some process holds.
struct OpenFile
{
    int pid = 0;
    std::string command; // its comm
    std::string target;  // what /proc/PID/fd/N reads: "/dev/vda", "anon_inode:[vfio-device]"
    std::optional<NodeId> id;
    std::string fdinfo;     // its vfio-device-syspath line, for VFIO device descriptors only
    std::string descriptor; // "/proc/PID/fd/N"
};

// Whether a descriptor still reaches what it did when read. Asked once
// udev's queue is empty: its workers open each device an event is about
// for a moment, and such an open holds nothing.
bool StillOpenAfterUdev(const OpenFile &file);

class Machine
{
public:
    static Machine Read();

    std::vector<Mount> mounts;
    std::set<std::string> swapPartitions; // "/dev/vda2", as /proc/swaps names them
    std::set<std::string> routed;         // interfaces with IPv4 or IPv6 routes
    std::set<std::string> addressed;      // interfaces with IPv6 addresses but link-local
    std::vector<OpenFile> openFiles;      // every process's but ours
    int unreadableProcesses = 0;          // whose descriptors we could not list
    bool exclusiveOpens = true;           // disks asked of the kernel, not only the records
};

// A device node of the function, found from its sysfs folder.
struct Node
{
    std::string name;   // "vda", "dri/card0", as /dev names it
    std::string folder; // its sysfs folder, under the system root
    std::string number; // "254:0"
    bool block = false;
};

// Every device node whose sysfs device lies below the function, with the
// disks NVMe multipath hangs under the function's subsystems and the loop
// devices backed by any of its disks.
std::vector<Node> NodesOf(const PciDevice &device);

// The helpers the modules share.
std::vector<std::string> Entries(const std::string &absolute); // sorted; none when absent
std::string Line(const std::string &absolute);                 // first line, or empty
std::string LinkName(const std::string &absolute);             // the last part of a link's target
std::optional<std::string> PciAbove(const std::string &absolute);
bool Below(const std::string &absolute, const PciDevice &device);
std::string Join(const std::vector<std::string> &items, const std::string &between = ", ");
std::string Unescape(const std::string &text);
std::string ProcessText(const OpenFile &file); // "process 412 (qemu-system-x86)"

// The modules, one per kind of holder.
void Block(const Machine &machine, const PciDevice &device, Uses &uses);
void Network(const Machine &machine, const PciDevice &device, Uses &uses);
void Console(const Machine &machine, const PciDevice &device, Uses &uses);
void Watchdog(const Machine &machine, const PciDevice &device, Uses &uses);
void Sriov(const Machine &machine, const PciDevice &device, Uses &uses);
void Children(const Machine &machine, const PciDevice &device, Uses &uses);
void HostDevices(const Machine &machine, const PciDevice &device, Uses &uses);
void Display(const Machine &machine, const PciDevice &device, Uses &uses);
void Usb(const Machine &machine, const PciDevice &device, Uses &uses);
void Shares(const Machine &machine, const PciDevice &device, Uses &uses);
void OpenNodes(const Machine &machine, const PciDevice &device, Uses &uses);

} // namespace inuse
} // namespace keldrocards
