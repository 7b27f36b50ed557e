// Devices that hang below the function with a driver of their own (an
// auxiliary device, a codec, a platform device of a multi-function chip)
// and devices that depend on it through a device link: each goes with the
// function's driver. Children whose use another module judges are left to
// it: disks behind SCSI, USB devices, virtio devices, the ports of a serial
// card, a network card's PHYs, a sound card's codecs (their nodes are the
// function's), and the PCI devices behind a bridge.
#include "Holders.h"

#include <filesystem>
#include <keldro/Inspect.h>

namespace keldrocards::inuse {
namespace {

namespace fs = std::filesystem;

bool JudgedElsewhere(const std::string &bus)
{
    return bus == "usb" || bus == "virtio" || bus == "pci" || bus == "scsi" ||
           bus == "serial-base" || bus == "mdio_bus" || bus == "hdaudio";
}

} // namespace

void Children(const Machine &, const PciDevice &device, Uses &uses)
{
    std::vector<std::string> bound;
    std::error_code error;
    const fs::path top = device.folder;
    for (fs::recursive_directory_iterator
             entry(top, fs::directory_options::skip_permission_denied, error),
         end;
         !error && entry != end; entry.increment(error)) {
        if (entry->path().filename() != "driver" || !entry->is_symlink() ||
            entry->path().parent_path() == top) {
            continue;
        }
        const fs::path child = entry->path().parent_path();
        std::error_code linkError;
        const std::string bus =
            fs::read_symlink(child / "subsystem", linkError).filename().string();
        if (JudgedElsewhere(bus)) {
            continue;
        }
        const std::string driver = fs::read_symlink(entry->path(), linkError).filename().string();
        bound.push_back(child.filename().string() + " (" + driver + ")");
    }
    if (!bound.empty()) {
        uses.push_back({"devices below it have drivers of their own: " + Join(bound),
                        "unbind them first, or choose another device"});
    }
    for (const std::string &entry : Entries("/sys/bus/pci/devices/" + device.address)) {
        if (entry.rfind("consumer:", 0) != 0) {
            continue;
        }
        const std::string link = "/sys/bus/pci/devices/" + device.address + "/" + entry;
        const std::string driver = LinkName(link + "/consumer/driver");
        if (!driver.empty()) {
            const std::string consumer = entry.substr(entry.find(':') + 1);
            uses.push_back(
                {"the device " + consumer + " (" + driver + ") depends on it through a device link",
                 "unbind " + consumer + " first, or choose another device"});
        }
    }
}

} // namespace keldrocards::inuse
