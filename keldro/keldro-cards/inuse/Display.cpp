// Display adapters the machine shows itself on: the one the firmware booted
// on, and any with a connected output.
#include "Holders.h"

namespace keldrocards::inuse {

void Display(const Machine &, const PciDevice &device, Uses &uses)
{
    if (device.bootVga) {
        uses.push_back({"it is the display the machine booted on (boot_vga)",
                        "choose another display adapter"});
    }
    for (const std::string &name : Entries("/sys/class/drm")) {
        const std::string folder = "/sys/class/drm/" + name;
        if (Line(folder + "/status") == "connected" && Below(folder, device)) {
            uses.push_back({"its display output " + name + " is connected",
                            "disconnect the display, or choose another display adapter"});
        }
    }
}

} // namespace keldrocards::inuse
