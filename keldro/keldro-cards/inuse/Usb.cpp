// A USB host controller with devices attached. Root hubs ("usb1") are the
// controller's own; interfaces ("1-1:1.0") belong to their device.
#include "Holders.h"

namespace keldrocards::inuse {

void Usb(const Machine &, const PciDevice &device, Uses &uses)
{
    std::vector<std::string> attached;
    for (const std::string &name : Entries("/sys/bus/usb/devices")) {
        if (name.find(':') == std::string::npos && name.rfind("usb", 0) != 0 &&
            Below("/sys/bus/usb/devices/" + name, device)) {
            attached.push_back(name);
        }
    }
    if (!attached.empty()) {
        uses.push_back({"USB devices are attached to it (" + Join(attached) + ")",
                        "unplug them, or choose another controller"});
    }
}

} // namespace keldrocards::inuse
