#include "Holders.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <keldro/Inspect.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace keldrocards::inuse {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Words(const std::string &line)
{
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> Lines(const std::string &absolute)
{
    return keldro::ReadSysfsLines(keldro::SystemFile(absolute))
        .value_or(std::vector<std::string>{});
}

bool AllDigits(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// This process's view of the mounts: what it can reach is what the machine
// uses from where it runs.
std::vector<Mount> ReadMounts()
{
    std::vector<Mount> mounts;
    for (const std::string &line : Lines("/proc/self/mountinfo")) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
        const std::vector<std::string> words = Words(line);
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || words.end() - dash < 3) {
            continue;
        }
        mounts.push_back({words[2], Unescape(words[4]), dash[1], Unescape(dash[2])});
    }
    return mounts;
}

std::set<std::string> ReadRouted()
{
    std::set<std::string> names;
    const std::vector<std::string> v4 = Lines("/proc/net/route");
    for (std::size_t at = 1; at < v4.size(); ++at) { // after the header
        const std::vector<std::string> words = Words(v4[at]);
        if (!words.empty()) {
            names.insert(words.front());
        }
    }
    for (const std::string &line : Lines("/proc/net/ipv6_route")) {
        const std::vector<std::string> words = Words(line);
        if (words.size() >= 10) {
            names.insert(words.back());
        }
    }
    names.erase("lo");
    return names;
}

// ADDRESS INDEX PREFIX SCOPE FLAGS NAME; the link-local addresses (scope
// 0x20) come and go with the interface, so they say nothing more than up.
std::set<std::string> ReadAddressed()
{
    std::set<std::string> names;
    for (const std::string &line : Lines("/proc/net/if_inet6")) {
        const std::vector<std::string> words = Words(line);
        if (words.size() >= 6 && words[3] != "20" && words[5] != "lo") {
            names.insert(words[5]);
        }
    }
    return names;
}

// Every descriptor of every other process that reaches a file or a VFIO
// device, as fuser finds them.
void ReadOpenFiles(Machine &machine)
{
    const std::string self = std::to_string(getpid());
    for (const std::string &pid : Entries("/proc")) {
        if (!AllDigits(pid) || pid == self) {
            continue;
        }
        const std::string folder = "/proc/" + pid;
        const std::string command = Line(folder + "/comm");
        std::error_code error;
        fs::directory_iterator fds(keldro::SystemFile(folder + "/fd"), error);
        if (error) {
            // Gone since the listing, or not ours to read.
            if (error != std::errc::no_such_file_or_directory) {
                ++machine.unreadableProcesses;
            }
            continue;
        }
        for (fs::directory_iterator end; !error && fds != end; fds.increment(error)) {
            const std::string fd = fds->path().filename().string();
            std::error_code linkError;
            const std::string target = fs::read_symlink(fds->path(), linkError).string();
            if (linkError) {
                continue;
            }
            OpenFile file{std::stoi(pid), command, target, std::nullopt, {}, folder + "/fd/" + fd};
            if (target.rfind('/', 0) == 0) {
                file.id = IdOf(folder + "/fd/" + fd);
            } else if (target == "anon_inode:[vfio-device]") {
                for (const std::string &info : Lines(folder + "/fdinfo/" + fd)) {
                    if (info.rfind("vfio-device-syspath:", 0) == 0) {
                        file.fdinfo = info;
                    }
                }
            } else {
                continue;
            }
            machine.openFiles.push_back(std::move(file));
        }
    }
}

} // namespace

bool NodeId::operator<(const NodeId &other) const
{
    return std::tie(device, block, number, inode) <
           std::tie(other.device, other.block, other.number, other.inode);
}

bool NodeId::operator==(const NodeId &other) const
{
    return !(*this < other) && !(other < *this);
}

std::optional<NodeId> IdOf(const std::string &path)
{
    // Cached attributes only: a descriptor of a file on a network file
    // system whose server is gone must not hang the check.
    struct statx status = {};
    if (statx(AT_FDCWD, keldro::SystemFile(path).c_str(), AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_INO, &status) != 0) {
        return std::nullopt;
    }
    if (S_ISCHR(status.stx_mode) || S_ISBLK(status.stx_mode)) {
        return NodeId{true, S_ISBLK(status.stx_mode),
                      makedev(status.stx_rdev_major, status.stx_rdev_minor), 0};
    }
    return NodeId{false, false, makedev(status.stx_dev_major, status.stx_dev_minor),
                  status.stx_ino};
}

bool StillOpenAfterUdev(const OpenFile &file)
{
    // The queue file is there while udev has events to handle; a machine
    // without udev has none. Bounded: a queue that never empties leaves
    // the holder as found.
    const std::string queue = keldro::SystemFile("/run/udev/queue");
    for (int tries = 0; tries < 100 && access(queue.c_str(), F_OK) == 0; ++tries) {
        usleep(50 * 1000);
    }
    std::error_code error;
    const std::string target =
        fs::read_symlink(keldro::SystemFile(file.descriptor), error).string();
    return !error && target == file.target && (!file.id || IdOf(file.descriptor) == file.id);
}

Machine Machine::Read()
{
    Machine machine;
    machine.mounts = ReadMounts();
    for (const std::string &line : Lines("/proc/swaps")) {
        const std::vector<std::string> words = Words(line);
        if (words.size() >= 2 && words[1] == "partition") {
            machine.swapPartitions.insert(Unescape(words[0]));
        }
    }
    machine.routed = ReadRouted();
    machine.addressed = ReadAddressed();
    ReadOpenFiles(machine);
    return machine;
}

std::vector<std::string> Entries(const std::string &absolute)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(keldro::SystemFile(absolute), error), end;
         !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Line(const std::string &absolute)
{
    return keldro::ReadSysfsLine(keldro::SystemFile(absolute)).value_or("");
}

std::string LinkName(const std::string &absolute)
{
    std::error_code error;
    return fs::read_symlink(keldro::SystemFile(absolute), error).filename().string();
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
    std::optional<std::string> found;
    for (const fs::path &part : real) {
        if (auto address = keldro::CanonicalPciAddress(part.string())) {
            found = std::move(address);
        }
    }
    return found;
}

bool Below(const std::string &absolute, const PciDevice &device)
{
    return PciAbove(absolute) == device.address;
}

std::string Join(const std::vector<std::string> &items, const std::string &between)
{
    std::string joined;
    for (const std::string &item : items) {
        joined += (joined.empty() ? "" : between) + item;
    }
    return joined;
}

// The kernel writes white space in mount points and device names as octal
// escapes: "\040".
std::string Unescape(const std::string &text)
{
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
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

std::string ProcessText(const OpenFile &file)
{
    return "process " + std::to_string(file.pid) + " (" + file.command + ")";
}

namespace {

// The nodes of every device below a sysfs folder (links not followed): each
// device with a node has its number in a `dev` file.
void NodesBelow(const fs::path &top, std::vector<Node> &nodes)
{
    std::error_code error;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator entry(top, options, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->is_symlink() || entry->path().filename() != "dev") {
            continue;
        }
        const fs::path folder = entry->path().parent_path();
        Node node;
        node.folder = folder.string();
        node.number = keldro::ReadSysfsLine(entry->path().string()).value_or("");
        node.name = folder.filename().string();
        for (const std::string &line : keldro::ReadSysfsLines(folder.string() + "/uevent")
                                           .value_or(std::vector<std::string>{})) {
            if (line.rfind("DEVNAME=", 0) == 0) {
                node.name = line.substr(8);
            }
        }
        node.block =
            fs::exists(keldro::SystemFile("/sys/class/block/" + folder.filename().string()));
        if (std::none_of(nodes.begin(), nodes.end(),
                         [&](const Node &known) { return known.folder == node.folder; })) {
            nodes.push_back(std::move(node));
        }
    }
}

} // namespace

std::vector<Node> NodesOf(const PciDevice &device)
{
    std::vector<Node> nodes;
    NodesBelow(device.folder, nodes);
    // Native multipath hangs the namespaces' disks under the subsystem, a
    // virtual device, not under the controller.
    for (const std::string &subsystem : Entries("/sys/class/nvme-subsystem")) {
        const std::string folder = "/sys/class/nvme-subsystem/" + subsystem;
        const std::vector<std::string> members = Entries(folder);
        const bool ours = std::any_of(members.begin(), members.end(), [&](const std::string &name) {
            return name.rfind("nvme", 0) == 0 && name.find('n', 4) == std::string::npos &&
                   Below(folder + "/" + name, device);
        });
        if (ours) {
            std::error_code error;
            NodesBelow(fs::canonical(keldro::SystemFile(folder), error), nodes);
        }
    }
    // A loop device does not claim its backing device, nor show in its
    // holders: found by its backing file, loops over loops too.
    for (bool more = true; more;) {
        more = false;
        std::set<NodeId> disks;
        for (const Node &node : nodes) {
            if (node.block) {
                if (const auto id = IdOf("/dev/" + node.name)) {
                    disks.insert(*id);
                }
            }
        }
        for (const std::string &name : Entries("/sys/class/block")) {
            const std::string backing = Line("/sys/class/block/" + name + "/loop/backing_file");
            const auto id = backing.empty() ? std::nullopt : IdOf(backing);
            if (!id || disks.count(*id) == 0) {
                continue;
            }
            std::error_code error;
            const fs::path loop =
                fs::canonical(keldro::SystemFile("/sys/class/block/" + name), error);
            const std::size_t before = nodes.size();
            NodesBelow(loop, nodes);
            more = more || nodes.size() != before;
        }
    }
    return nodes;
}

} // namespace keldrocards::inuse
