/*
 * Opens the VFIO group of a device and shares it among the devices of that group in this process.
 * Open reads the group's number from sysfs and returns the live group from the registry when there
 * is one. Otherwise it takes the kernel's steps in their order: container, version and IOMMU
 * checks, group, viability, attaching, IOMMU type. A step that fails sets error and returns null,
 * and the Descriptor locals own whatever was opened before it. HostDevices and OpenGroupError only
 * word the errors.
 */
#include "VfioGroup.h"

#include "keldro/Report.h"
#include "keldro/SystemRoot.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/vfio.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keldro::pci {
namespace {

// The last part of a symbolic link's target; empty when there is no link.
std::string LinkName(const std::string &link)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) {
        return {};
    }
    // readlink writes no terminating zero, so the returned length bounds the string.
    std::string name(target, static_cast<std::size_t>(length));
    // A target without a slash is kept whole, since rfind's npos plus 1 wraps to 0;
    // "../../kernel/iommu_groups/12" gives "12".
    return name.erase(0, name.rfind('/') + 1);
}

// The devices of the group bound to a host driver, as "0000:00:1f.0
// (lpc_ich)": those that keep it from being viable. pci-stub and the PCIe
// port driver leave the device's DMA alone, so they do not.
std::string HostDevices(int number)
{
    const std::string folder =
        SystemPath("/sys/kernel/iommu_groups/" + std::to_string(number) + "/devices");
    std::string listed;
    if (DIR *listing = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(listing)) {
            const std::string name = entry->d_name;
            // A device without a driver has no such link, so LinkName gives an empty name and the
            // device is left out.
            const std::string driver = LinkName(folder + "/" + name + "/driver");
            if (name.front() != '.' && !driver.empty() && driver != "vfio-pci" &&
                driver != "pci-stub" && driver != "pcieport") {
                listed += (listed.empty() ? "" : ", ") + name + " (" + driver + ")";
            }
        }
        closedir(listing);
    }
    // Also reached when the folder cannot be read, or when the last host driver let go after the
    // viability check.
    return listed.empty() ? "none now, so try again" : listed;
}

std::string OpenGroupError(int number, const std::string &path, int error)
{
    const std::string group = "the VFIO group " + std::to_string(number);
    if (error == EBUSY) {
        return group + " (" + path +
               ") is held by another process, such as a virtual machine given a device of the "
               "group: end it, or take the device from it";
    }
    // Without an IOMMU the group's node is named noiommu-N, so the plain number is missing while
    // that one exists. The cause came in as an argument, so access may change errno here.
    if (error == ENOENT &&
        access(SystemPath("/dev/vfio/noiommu-" + std::to_string(number)).c_str(), F_OK) == 0) {
        return group + " runs without an IOMMU (vfio's enable_unsafe_noiommu_mode), which the "
                       "library does not use: turn the IOMMU on (intel_iommu=on or "
                       "amd_iommu=on on the kernel command line), or bind the card to "
                       "uio_pci_generic";
    }
    return "cannot open " + group + ": " + Explain(path, error);
}

// Held for the whole of Open: two threads opening devices of one group would otherwise both find
// no entry, and the second would meet EBUSY from its own process.
std::mutex registryMutex;
// Weak, so the registry does not keep a group open: it closes when the last device sharing it lets
// go.
std::map<int, std::weak_ptr<VfioGroup>> registry;

} // namespace

std::shared_ptr<VfioGroup> VfioGroup::Open(const std::string &folder, std::string &error)
{
    const std::string link = LinkName(folder + "/iommu_group");
    // At most nine digits keep the number within int (999999999 is below 2147483647), so stoi
    // cannot throw.
    if (link.empty() || link.find_first_not_of("0123456789") != std::string::npos ||
        link.size() > 9) {
        error = "the device has no IOMMU group (" + folder +
                "/iommu_group), which VFIO needs: turn the IOMMU on (intel_iommu=on or "
                "amd_iommu=on on the kernel command line), or bind the card to uio_pci_generic";
        return nullptr;
    }
    const int number = std::stoi(link);
    const std::lock_guard lock(registryMutex);
    // A number seen for the first time gets an empty entry; that and an expired one both give null
    // here and go on to a fresh open.
    if (auto shared = registry[number].lock()) {
        return shared;
    }

    const std::string containerPath = SystemPath("/dev/vfio/vfio");
    Descriptor container(open(containerPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!container.valid()) {
        // Saved before the strings below are built, which may change errno.
        const int failure = errno;
        error = "cannot open the VFIO container: " +
                (failure == ENOENT ? containerPath + ": " + std::strerror(failure) +
                                         " (the kernel offers none: load vfio-pci)"
                                   : Explain(containerPath, failure));
        return nullptr;
    }
    const int version = ioctl(container.get(), VFIO_GET_API_VERSION);
    if (version != VFIO_API_VERSION) {
        error = containerPath + " is no VFIO container of API version " +
                std::to_string(VFIO_API_VERSION) + " (" +
                (version < 0 ? Explain("VFIO_GET_API_VERSION", errno)
                             : "it answers version " + std::to_string(version)) +
                ")";
        return nullptr;
    }
    if (ioctl(container.get(), VFIO_CHECK_EXTENSION, VFIO_TYPE1_IOMMU) <= 0) {
        error = "the kernel's VFIO offers no type 1 IOMMU: load it (modprobe vfio_iommu_type1)";
        return nullptr;
    }

    const std::string groupPath = SystemPath("/dev/vfio/" + link);
    Descriptor group(open(groupPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!group.valid()) {
        error = OpenGroupError(number, groupPath, errno);
        return nullptr;
    }
    vfio_group_status status{};
    // The kernel reads argsz to learn how large a structure the caller passed.
    status.argsz = sizeof status;
    if (ioctl(group.get(), VFIO_GROUP_GET_STATUS, &status) != 0) {
        error = "cannot read the status of " + Explain(groupPath, errno);
        return nullptr;
    }
    if ((status.flags & VFIO_GROUP_FLAGS_VIABLE) == 0) {
        error = "the VFIO group " + link +
                " is not viable: every device in it must be bound to vfio-pci or to no driver "
                "(unbind them, or move the card to a slot of a group of its own). Bound to host "
                "drivers: " +
                HostDevices(number) + " (see /sys/kernel/iommu_groups/" + link + "/devices)";
        return nullptr;
    }
    int containerFd = container.get();
    if (ioctl(group.get(), VFIO_GROUP_SET_CONTAINER, &containerFd) != 0) {
        error = "cannot set " + groupPath + " in a VFIO container: " + Explain(groupPath, errno);
        return nullptr;
    }
    // Must follow the attaching: a container with no group in it accepts no IOMMU type.
    if (ioctl(container.get(), VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0) {
        const int failure = errno;
        // EPERM here is no missing permission: the group is open already.
        error = "cannot set the VFIO container's IOMMU: " +
                (failure == EPERM
                     ? containerPath + ": " + std::strerror(failure) +
                           ": the IOMMU has no interrupt remapping, so the kernel refuses VFIO "
                           "(its log says \"No interrupt remapping support\"): without it a card "
                           "could send interrupts as if from other devices. Turn interrupt "
                           "remapping on in the firmware (or the virtual machine's IOMMU), or "
                           "bind the card to uio_pci_generic. Loading vfio_iommu_type1 with "
                           "allow_unsafe_interrupts=1 lets VFIO through, but it removes interrupt "
                           "isolation for every VFIO group attached after that, until the module "
                           "is loaded again without it, not only for this card"
                     : Explain(containerPath, failure));
        return nullptr;
    }
    std::shared_ptr<VfioGroup> opened(
        new VfioGroup(number, std::move(container), std::move(group)));
    // Entered only once every step has succeeded, so no half-opened group is shared.
    registry[number] = opened;
    return opened;
}

} // namespace keldro::pci
