// Block devices: the kernel is asked first, with an exclusive open, which
// fails with EBUSY while anything claims the disk or one of its partitions
// (a file system of any kind, swap, md, dm, btrfs, ZFS, bcache). That answer
// does not say who, so the holder is then named from mountinfo, swap,
// holders and btrfs; and what claims nothing (a loop device, an NVMe-oF
// target, a USB gadget) is found by its own records.
#include "Holders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <keldro/Inspect.h>
#include <regex>
#include <unistd.h>

namespace keldrocards::inuse {
namespace {

namespace fs = std::filesystem;

// errno of the exclusive open; 0 when the kernel let us have the disk.
int ExclusiveOpen(const std::string &node)
{
    const int fd =
        open(keldro::SystemFile(node).c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

// The disks the root file system is built on: its own and, below LVM or
// RAID, every device under it.
void RootBelow(const std::string &name, std::set<std::string> &root)
{
    if (!root.insert(name).second) {
        return;
    }
    for (const std::string &below : Entries("/sys/class/block/" + name + "/slaves")) {
        RootBelow(below, root);
    }
}

std::set<std::string> RootDisks(const Machine &machine)
{
    std::set<std::string> root;
    for (const std::string &name : Entries("/sys/class/block")) {
        const std::string number = Line("/sys/class/block/" + name + "/dev");
        for (const Mount &mount : machine.mounts) {
            if (mount.point == "/" && mount.device == number) {
                RootBelow(name, root);
            }
        }
    }
    return root;
}

bool SameNode(const std::string &path, const std::optional<NodeId> &node)
{
    return node && path.rfind('/', 0) == 0 && IdOf(path) == node;
}

// Kernels without the hidden attribute still name such a path's disk
// nvme<controller>c<path>n<namespace>.
bool Hidden(const Node &node)
{
    const std::string name = fs::path(node.folder).filename().string();
    static const std::regex path("nvme[0-9]+c[0-9]+n[0-9]+(p[0-9]+)?");
    return Line("/sys/class/block/" + name + "/hidden") == "1" || std::regex_match(name, path);
}

class Disk
{
public:
    Disk(const Machine &machine, const Node &node, Uses &uses)
        : machine_(machine), node_(node), id_(IdOf("/dev/" + node.name)), uses_(uses)
    {
    }

    // The holders the records name; true when any was.
    bool Named(const std::set<std::string> &root)
    {
        const std::size_t before = uses_.size();
        const std::string name = fs::path(node_.folder).filename().string();
        if (root.count(name) != 0) {
            Add("holds the root file system",
                "none while the machine runs from it: choose another device");
        }
        std::vector<std::string> points;
        for (const Mount &mount : machine_.mounts) {
            if (mount.point != "/" &&
                (mount.device == node_.number || SameNode(mount.source, id_))) {
                points.push_back(mount.point);
            }
        }
        if (!points.empty()) {
            Add("has a file system mounted at " + Join(points), "umount " + Join(points, " "));
        }
        for (const std::string &swap : machine_.swapPartitions) {
            if (SameNode(swap, id_)) {
                Add("is in use as swap (/proc/swaps)", "swapoff " + swap);
            }
        }
        if (std::vector<std::string> holders = Entries(Sys("/holders")); !holders.empty()) {
            // A device-mapper holder by the name its tools know it by.
            for (std::string &holder : holders) {
                if (const std::string mapped = Line("/sys/class/block/" + holder + "/dm/name");
                    !mapped.empty()) {
                    holder += " (" + mapped + ")";
                }
            }
            Add("is held by " + Join(holders) + ", built on it (LVM, RAID or encryption)",
                "take down what is built on it (vgchange -an, mdadm --stop, cryptsetup close)");
        }
        Btrfs(name);
        Configfs();
        return uses_.size() != before;
    }

    void Loop()
    {
        const std::string backing = Line(Sys("/loop/backing_file"));
        if (!backing.empty()) {
            Add("is a loop device over " + backing + ", which lies on this device",
                "losetup -d /dev/" + node_.name);
        }
    }

    void Add(const std::string &what, const std::string &fix)
    {
        uses_.push_back({"its disk " + node_.name + " " + what, fix});
    }

private:
    // The node's folder as an absolute sysfs path again, for Entries/Line.
    std::string Sys(const std::string &file) const
    {
        return "/sys/class/block/" + fs::path(node_.folder).filename().string() + file;
    }

    // A btrfs lists its devices; mountinfo names the file system by an
    // anonymous number and one device at most.
    void Btrfs(const std::string &name)
    {
        for (const std::string &uuid : Entries("/sys/fs/btrfs")) {
            const std::vector<std::string> devices = Entries("/sys/fs/btrfs/" + uuid + "/devices");
            if (std::find(devices.begin(), devices.end(), name) == devices.end()) {
                continue;
            }
            std::vector<std::string> points;
            for (const Mount &mount : machine_.mounts) {
                const std::string source = fs::path(mount.source).filename().string();
                if (mount.type == "btrfs" &&
                    std::find(devices.begin(), devices.end(), source) != devices.end() &&
                    std::find(points.begin(), points.end(), mount.point) == points.end()) {
                    points.push_back(mount.point);
                }
            }
            const bool root = std::find(points.begin(), points.end(), "/") != points.end();
            Add("is a device of the btrfs file system " + uuid +
                    (points.empty() ? "" : ", mounted at " + Join(points)),
                root             ? "none while the machine runs from it: choose another device"
                : points.empty() ? "umount the btrfs file system"
                                 : "umount " + Join(points, " "));
        }
    }

    // Users that claim nothing: an NVMe-oF target's namespace and a USB
    // gadget's mass storage read the disk through their configfs entries.
    void Configfs()
    {
        const std::string nvmet = "/sys/kernel/config/nvmet/subsystems";
        for (const std::string &subsystem : Entries(nvmet)) {
            const std::string spaces = nvmet + "/" + subsystem + "/namespaces";
            for (const std::string &space : Entries(spaces)) {
                const std::string folder = spaces + "/" + space;
                if (Line(folder + "/enable") == "1" &&
                    SameNode(Line(folder + "/device_path"), id_)) {
                    Add("backs namespace " + space + " of the NVMe-oF target " + subsystem,
                        "echo 0 > " + folder + "/enable");
                }
            }
        }
        const std::string gadgets = "/sys/kernel/config/usb_gadget";
        for (const std::string &gadget : Entries(gadgets)) {
            const std::string functions = gadgets + "/" + gadget + "/functions";
            for (const std::string &function : Entries(functions)) {
                if (function.rfind("mass_storage.", 0) != 0) {
                    continue;
                }
                for (const std::string &lun : Entries(functions + "/" + function)) {
                    const std::string file = functions + "/" + function + "/" + lun + "/file";
                    if (lun.rfind("lun.", 0) == 0 && SameNode(Line(file), id_)) {
                        Add("backs " + lun + " of the USB gadget " + gadget + "'s mass storage",
                            "echo > " + file);
                    }
                }
            }
        }
    }

    const Machine &machine_;
    const Node &node_;
    std::optional<NodeId> id_;
    Uses &uses_;
};

} // namespace

void Block(const Machine &machine, const PciDevice &device, Uses &uses)
{
    const std::vector<Node> nodes = NodesOf(device);
    const std::set<std::string> root = RootDisks(machine);
    std::vector<const Node *> unexplained;
    for (const Node &node : nodes) {
        if (!node.block) {
            continue;
        }
        // A hidden disk (one path of an NVMe multipath namespace) has no
        // node; its I/O goes through the namespace's disk, asked itself.
        if (Hidden(node)) {
            continue;
        }
        Disk disk(machine, node, uses);
        disk.Loop();
        const bool named = disk.Named(root);
        // ENOMEDIUM: a drive without its medium, which nothing can be using.
        const int error = machine.exclusiveOpens ? ExclusiveOpen("/dev/" + node.name) : 0;
        if (error == EBUSY && !named) {
            unexplained.push_back(&node);
        } else if (error != 0 && error != EBUSY && error != ENOMEDIUM) {
            disk.Add(
                "cannot be checked: an exclusive open of /dev/" + node.name + " failed (" +
                    std::strerror(error) + "), so the kernel could not say whether it is in use",
                error == EACCES || error == EPERM
                    ? "run as root: sudo keldro-cards bind " + device.address
                    : "make its node /dev/" + node.name + " (udevadm trigger), then try again");
        }
    }
    // A disk is busy while one of its partitions is: said once, of the
    // partition.
    for (const Node *node : unexplained) {
        const bool partitionBusy =
            std::any_of(unexplained.begin(), unexplained.end(), [&](const Node *other) {
                return fs::path(other->folder).parent_path() == fs::path(node->folder);
            });
        const bool partitionNamed = std::any_of(nodes.begin(), nodes.end(), [&](const Node &other) {
            return fs::path(other.folder).parent_path() == fs::path(node->folder) &&
                   std::find(unexplained.begin(), unexplained.end(), &other) == unexplained.end() &&
                   std::any_of(uses.begin(), uses.end(), [&](const Use &use) {
                       return use.cause.rfind("its disk " + other.name + " ", 0) == 0;
                   });
        });
        if (partitionBusy || partitionNamed) {
            continue;
        }
        Disk(machine, *node, uses)
            .Add(
                "is claimed by the kernel for an unknown reason: its exclusive open answers EBUSY, "
                "and no mount, swap, holder or btrfs names it (a ZFS pool or bcache does this)",
                "find what claims /dev/" + node->name + " and release it (zpool export, for one)");
    }
}

} // namespace keldrocards::inuse
