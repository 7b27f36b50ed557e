// File systems that are no block device's: virtio-9p and virtiofs shares,
// found by their tag.
#include "Holders.h"

#include <algorithm>
#include <map>

namespace keldrocards::inuse {

// Matches the machine's mounts to the device by tag, since a 9p or virtiofs mount has its tag as
// source instead of a device node. The tags and virtiofs devices below the device are collected
// from sysfs first, then each mount in the snapshot is looked up among them. A device that has
// neither adds nothing.
void Shares(const Machine &machine, const PciDevice &device, Uses &uses)
{
    std::map<std::string, std::string> ninePTags;
    std::vector<std::string> virtioFs;
    for (const std::string &name : Entries("/sys/bus/virtio/devices")) {
        const std::string folder = "/sys/bus/virtio/devices/" + name;
        if (!Below(folder, device)) {
            continue;
        }
        std::string tag = Line(folder + "/mount_tag");
        // The attribute's text may end in a NUL, which would keep the tag from equaling the
        // mount's source. Everything from the first NUL on is cut; text without one stays whole.
        tag.erase(std::find(tag.begin(), tag.end(), '\0'), tag.end());
        if (!tag.empty()) {
            ninePTags[tag] = folder;
        }
        if (Line(folder + "/device") == "0x001a") {
            virtioFs.push_back(folder);
        }
    }
    // Newer kernels name each virtiofs tag's device.
    std::map<std::string, bool> fsTags; // tag: carried by this device
    for (const std::string &name : Entries("/sys/fs/virtiofs")) {
        // Tags of other devices are kept too, as false: a mount whose tag is known to sit
        // elsewhere then reports nothing, instead of falling through to the guess below that this
        // device might carry it.
        fsTags[Line("/sys/fs/virtiofs/" + name + "/tag")] =
            Below("/sys/fs/virtiofs/" + name + "/device", device);
    }
    for (const Mount &mount : machine.mounts) {
        const std::string what = mount.point == "/" ? "the root file system, the " : "the ";
        const std::string fix =
            mount.point == "/" ? "none while the machine runs from it" : "umount " + mount.point;
        if (mount.type == "9p" && ninePTags.count(mount.source) != 0) {
            uses.push_back(
                {"it carries " + what + "9p share " + mount.source + " mounted at " + mount.point,
                 fix});
        } else if (mount.type == "virtiofs" && fsTags.count(mount.source) != 0) {
            if (fsTags[mount.source]) {
                uses.push_back({"it carries " + what + "virtiofs share " + mount.source +
                                    " mounted at " + mount.point,
                                fix});
            }
        } else if (mount.type == "virtiofs" && !virtioFs.empty()) {
            // This kernel does not say which device carries the tag: each
            // virtiofs device might.
            uses.push_back({"it may carry " + what + "virtiofs share " + mount.source +
                                " mounted at " + mount.point +
                                " (this kernel does not tell which device carries it)",
                            fix});
        }
    }
}

} // namespace keldrocards::inuse
