/*
 * Finds out what the running machine is using each PCI device for, so that a caller can tell what
 * would be lost by taking the device away. MachineUse::Read parses the mounts once, then lets a
 * Reader scan block devices, shared file systems, network interfaces, USB devices and display
 * outputs under /sys and /proc. Each scan traces its object to a PCI address through PciAbove and
 * files a cause and a remedy under that address. MachineUse::Of later answers from this snapshot,
 * adding what the device's own flags say, so changes after Read don't show.
 */
#include "InUse.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <keldro/Inspect.h>
#include <set>
#include <sstream>

namespace keldrocards {
namespace {

namespace fs = std::filesystem;

// The names in a folder under the system root, sorted; none when it is absent.
std::vector<std::string> Entries(const std::string &absolute)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(keldro::SystemFile(absolute), error), end;
         !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    // Directory order is unspecified; sorting keeps the reported uses in the same order from run
    // to run.
    std::sort(names.begin(), names.end());
    return names;
}

// An absent or unreadable file gives an empty string, so callers can probe for optional attributes
// without checking first.
std::string Line(const std::string &absolute)
{
    return keldro::ReadSysfsLine(keldro::SystemFile(absolute)).value_or("");
}

// The PCI device a sysfs object hangs below: the last folder of its real
// path named like a PCI address.
std::optional<std::string> PciAbove(const std::string &absolute)
{
    std::error_code error;
    const fs::path real = fs::canonical(keldro::SystemFile(absolute), error);
    if (error) {
        return std::nullopt;
    }
    // Later matches replace earlier ones because bridges come first in the path: in
    // /sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/nvme the result is 0000:03:00.0, the
    // device itself. Purely virtual objects have no such folder and give nothing.
    std::optional<std::string> found;
    for (const fs::path &part : real) {
        if (auto address = keldro::CanonicalPciAddress(part.string())) {
            found = std::move(address);
        }
    }
    return found;
}

// The kernel writes white space in mount points and device names as octal
// escapes: "\040".
std::string Unescape(const std::string &text)
{
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // An escape needs three characters after the backslash, the first a digit; otherwise the
        // backslash is copied as it is. For "\040", octal 040 is 32, a space, and at moves on by 3
        // here and 1 in the loop header.
        if (text[at] == '\\' && at + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[at + 1])) != 0) {
            plain += static_cast<char>(std::stoi(text.substr(at + 1, 3), nullptr, 8));
            at += 3;
        } else {
            plain += text[at];
        }
    }
    return plain;
}

// Splits at runs of white space, so padded columns yield no empty words.
std::vector<std::string> Words(const std::string &line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(std::move(word));
    }
    return words;
}

std::string Join(const std::vector<std::string> &items, const std::string &between = ", ")
{
    std::string joined;
    for (const std::string &item : items) {
        joined += (joined.empty() ? "" : between) + item;
    }
    return joined;
}

// One mounted file system. The device number ties it to a block device's dev file in sysfs, while
// type and source identify shares that have no block device.
struct Mount
{
    std::string device; // "major:minor"
    std::string point;
    std::string type;
    std::string source;
};

// This process's view of the mounts: what it can reach is what the machine
// uses from where it runs.
std::vector<Mount> Mounts()
{
    std::vector<Mount> mounts;
    const auto lines = keldro::ReadSysfsLines(keldro::SystemFile("/proc/self/mountinfo"));
    for (const std::string &line : lines.value_or(std::vector<std::string>{})) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
        const std::vector<std::string> words = Words(line);
        // The number of optional fields varies, so type and source are counted from the dash and
        // not from the start. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/vda1 rw", words[2] is
        // 98:0, words[4] is /mnt, dash[1] is ext4 and dash[2] is /dev/vda1. Without a dash the
        // distance to the end is 0, and the line is skipped.
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || words.end() - dash < 3) {
            continue;
        }
        // Unescaping comes after splitting; done earlier, a space in a mount point would shift the
        // fields.
        mounts.push_back({words[2], Unescape(words[4]), dash[1], Unescape(dash[2])});
    }
    return mounts;
}

// The block devices in use as swap, by name ("vda", "dm-1"). Swap files lie
// on a mounted file system, which counts already.
std::set<std::string> SwapDevices()
{
    std::set<std::string> names;
    const auto lines = keldro::ReadSysfsLines(keldro::SystemFile("/proc/swaps"));
    for (const std::string &line : lines.value_or(std::vector<std::string>{})) {
        const std::vector<std::string> words = Words(line);
        // This test also drops the header line, whose second word is "Type". The file name of
        // /dev/dm-1 is dm-1, the form used in /sys/class/block.
        if (words.size() >= 2 && words[1] == "partition") {
            names.insert(fs::path(Unescape(words[0])).filename().string());
        }
    }
    return names;
}

// The interfaces that have routes, IPv4 and IPv6.
std::set<std::string> RoutedInterfaces()
{
    std::set<std::string> names;
    const auto v4 = keldro::ReadSysfsLines(keldro::SystemFile("/proc/net/route"));
    for (std::size_t at = 1; v4 && at < v4->size(); ++at) { // after the header
        const std::vector<std::string> words = Words((*v4)[at]);
        if (!words.empty()) {
            names.insert(words.front());
        }
    }
    const auto v6 = keldro::ReadSysfsLines(keldro::SystemFile("/proc/net/ipv6_route"));
    for (const std::string &line : v6.value_or(std::vector<std::string>{})) {
        const std::vector<std::string> words = Words(line);
        // This table has no header; a full line has ten fields with the interface last.
        if (words.size() >= 10 && words.back() != "lo") {
            names.insert(words.back());
        }
    }
    names.erase("lo");
    return names;
}

// Gathers uses by PCI address. The scans only append to the map, so the uses of one device come
// out in the order in which Read calls the scans.
class Reader
{
public:
    std::map<std::string, std::vector<Use>> uses;

    void Add(const std::optional<std::string> &pci, std::string cause, std::string fix)
    {
        // Objects without a PCI device behind them, such as a bridge interface or a loop device,
        // are dropped here, so the scans may pass on PciAbove's result unchecked.
        if (pci) {
            uses[*pci].push_back({std::move(cause), std::move(fix)});
        }
    }

    // Needs two passes over the devices: the first maps numbers to names, so that the root mount
    // can be followed down to its disks before any device is reported.
    void BlockDevices(const std::vector<Mount> &mounts)
    {
        const std::set<std::string> swap = SwapDevices();
        const std::vector<std::string> names = Entries("/sys/class/block");
        std::map<std::string, std::string> byNumber; // "254:0" -> "dm-0"
        for (const std::string &name : names) {
            byNumber[Line("/sys/class/block/" + name + "/dev")] = name;
        }
        // The root file system's device and, below an LVM volume or RAID
        // array, every device it is built on.
        std::set<std::string> root;
        for (const Mount &mount : mounts) {
            // The count check keeps operator[] from adding an empty name when root is on no block
            // device, as with a network or shared file system.
            if (mount.point == "/" && byNumber.count(mount.device) != 0) {
                RootBelow(byNumber[mount.device], root);
            }
        }
        for (const std::string &name : names) {
            const std::string folder = "/sys/class/block/" + name;
            // Device-mapper and RAID devices are virtual and end here; their use is reported
            // through the disks below them. With root on dm-0 built on vda2, root holds both
            // names, and vda2 is the one that leads to a PCI device.
            const std::optional<std::string> pci = PciAbove(folder);
            if (!pci) {
                continue;
            }
            if (root.count(name) != 0) {
                Add(pci, "its disk " + name + " holds the root file system",
                    "none while the machine runs from it: choose another device");
            }
            const std::string number = Line(folder + "/dev");
            std::vector<std::string> points;
            for (const Mount &mount : mounts) {
                // The mount at "/" is left out because the root set has covered it, and unmounting
                // it is no remedy.
                if (mount.device == number && mount.point != "/") {
                    points.push_back(mount.point);
                }
            }
            if (!points.empty()) {
                Add(pci, "its disk " + name + " has a file system mounted at " + Join(points),
                    "umount " + Join(points, " "));
            }
            if (swap.count(name) != 0) {
                Add(pci, "its disk " + name + " is in use as swap (/proc/swaps)",
                    "swapoff /dev/" + name);
            }
            // Holders are the devices stacked directly on this one. They matter even when nothing
            // is mounted, since the volume above still has the disk open.
            const std::vector<std::string> holders = Entries(folder + "/holders");
            if (!holders.empty()) {
                Add(pci,
                    "its disk " + name + " is held by " + Join(holders) +
                        " (LVM, RAID or encryption built on it)",
                    "take down what is built on it (vgchange -an, mdadm --stop, cryptsetup close)");
            }
        }
    }

    void RootBelow(const std::string &name, std::set<std::string> &root) const
    {
        // A name already in the set has been walked, so a disk reached by two paths is followed
        // once and the recursion ends.
        if (!root.insert(name).second) {
            return;
        }
        for (const std::string &below : Entries("/sys/class/block/" + name + "/slaves")) {
            RootBelow(below, root);
        }
    }

    // File systems that are no block device's: virtio-9p and virtiofs shares,
    // found by their tag.
    void Shares(const std::vector<Mount> &mounts)
    {
        std::map<std::string, std::string> ninePTags;
        std::vector<std::string> virtioFs;
        for (const std::string &name : Entries("/sys/bus/virtio/devices")) {
            const std::string folder = "/sys/bus/virtio/devices/" + name;
            std::string tag = Line(folder + "/mount_tag");
            // The attribute may carry a terminating NUL, which would keep the tag from equalling
            // the mount's source; the tag is cut at the first one.
            tag.erase(std::find(tag.begin(), tag.end(), '\0'), tag.end());
            if (!tag.empty()) {
                ninePTags[tag] = folder;
            }
            if (Line(folder + "/device") == "0x001a") {
                virtioFs.push_back(folder);
            }
        }
        // Newer kernels name each virtiofs tag's device.
        std::map<std::string, std::string> fsTags;
        for (const std::string &name : Entries("/sys/fs/virtiofs")) {
            // The path is stored unresolved; PciAbove follows the device link to its real place
            // when a mount matches.
            fsTags[Line("/sys/fs/virtiofs/" + name + "/tag")] =
                "/sys/fs/virtiofs/" + name + "/device";
        }
        for (const Mount &mount : mounts) {
            const std::string what = mount.point == "/" ? "the root file system, the " : "the ";
            const std::string fix = mount.point == "/" ? "none while the machine runs from it"
                                                       : "umount " + mount.point;
            // For these file systems the mount source is the tag, so it serves as the key. An
            // exact match is tried first, and the guess over the virtiofs devices comes last.
            if (mount.type == "9p" && ninePTags.count(mount.source) != 0) {
                Add(PciAbove(ninePTags[mount.source]),
                    "it carries " + what + "9p share " + mount.source + " mounted at " +
                        mount.point,
                    fix);
            } else if (mount.type == "virtiofs" && fsTags.count(mount.source) != 0) {
                Add(PciAbove(fsTags[mount.source]),
                    "it carries " + what + "virtiofs share " + mount.source + " mounted at " +
                        mount.point,
                    fix);
            } else if (mount.type == "virtiofs") {
                // This kernel does not say which device carries the tag: each
                // virtiofs device might.
                for (const std::string &folder : virtioFs) {
                    Add(PciAbove(folder),
                        "it may carry " + what + "virtiofs share " + mount.source + " mounted at " +
                            mount.point + " (this kernel does not tell which device carries it)",
                        fix);
                }
            }
        }
    }

    void Interfaces()
    {
        const std::set<std::string> routed = RoutedInterfaces();
        for (const std::string &name : Entries("/sys/class/net")) {
            const std::string folder = "/sys/class/net/" + name;
            unsigned long flags = 0;
            try {
                // The value is hexadecimal with a 0x prefix: 0x1003 has bit 0 set and means up. An
                // entry without a flags file gives an empty line, on which stoul throws; it then
                // counts as down.
                flags = std::stoul(Line(folder + "/flags"), nullptr, 16);
            } catch (const std::exception &) {
                flags = 0;
            }
            const bool up = (flags & 0x1U) != 0; // IFF_UP
            const bool routes = routed.count(name) != 0;
            // Either sign is enough, so an interface that is down but still named in a route is
            // reported too.
            if (!up && !routes) {
                continue;
            }
            Add(PciAbove(folder),
                "its network interface " + name + " " +
                    (up && routes ? "is up and has routes"
                     : up         ? "is up"
                                  : "has routes"),
                "ip link set " + name + " down (its routes go with it)");
        }
    }

    // A USB host controller with devices attached. Root hubs ("usb1") are
    // the controller's own; interfaces ("1-1:1.0") belong to their device.
    void UsbDevices()
    {
        // Grouped by controller first, so that a controller with several devices gets one use
        // listing them together.
        std::map<std::string, std::vector<std::string>> attached;
        for (const std::string &name : Entries("/sys/bus/usb/devices")) {
            if (name.find(':') != std::string::npos || name.rfind("usb", 0) == 0) {
                continue;
            }
            if (const auto pci = PciAbove("/sys/bus/usb/devices/" + name)) {
                attached[*pci].push_back(name);
            }
        }
        for (const auto &[pci, devices] : attached) {
            Add(pci, "USB devices are attached to it (" + Join(devices) + ")",
                "unplug them, or choose another controller");
        }
    }

    void Displays()
    {
        for (const std::string &name : Entries("/sys/class/drm")) {
            const std::string folder = "/sys/class/drm/" + name;
            // The card's own entry has no status file, reads as empty and is passed over; its
            // connectors have one.
            if (Line(folder + "/status") == "connected") {
                Add(PciAbove(folder), "its display output " + name + " is connected",
                    "disconnect the display, or choose another display adapter");
            }
        }
    }
};

} // namespace

MachineUse MachineUse::Read()
{
    Reader reader;
    // Block devices and shares work from the same list, so a mount that changes in between can't
    // be seen differently by the two.
    const std::vector<Mount> mounts = Mounts();
    reader.BlockDevices(mounts);
    reader.Shares(mounts);
    reader.Interfaces();
    reader.UsbDevices();
    reader.Displays();
    MachineUse use;
    use.uses_ = std::move(reader.uses);
    return use;
}

// The device's own properties come before what the scans found. An empty result means that neither
// gave a reason.
std::vector<Use> MachineUse::Of(const PciDevice &device) const
{
    std::vector<Use> uses;
    if (device.bridge) {
        uses.push_back({"it is a bridge: the devices behind it reach the machine through it",
                        "bind the devices behind it instead"});
    }
    if (device.bootVga) {
        uses.push_back({"it is the display the machine booted on (boot_vga)",
                        "choose another display adapter"});
    }
    // The lookup is by exact string, so device.address must have the form that
    // keldro::CanonicalPciAddress produces; any other spelling finds nothing and the device would
    // seem unused.
    if (const auto found = uses_.find(device.address); found != uses_.end()) {
        uses.insert(uses.end(), found->second.begin(), found->second.end());
    }
    return uses;
}

} // namespace keldrocards
