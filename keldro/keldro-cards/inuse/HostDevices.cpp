// The machine's own devices, which list shows only with --all: bridges the
// devices behind them reach the machine through, and the host's memory,
// interrupt, DMA, timer, RTC, IOMMU and SMBus controllers.
#include "Holders.h"

#include <cstdio>

namespace keldrocards::inuse {

void HostDevices(const Machine &, const PciDevice &device, Uses &uses)
{
    if (device.bridge) {
        uses.push_back({"it is a bridge: the devices behind it reach the machine through it",
                        "bind the devices behind it instead"});
    }
    if (device.host) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%06x", static_cast<unsigned>(device.classCode));
        uses.push_back({std::string("it is one of the host's own devices (class ") + code +
                            ": a memory, interrupt, DMA, timer, RTC, IOMMU or SMBus controller)",
                        "none: the machine needs it; choose a card"});
    }
}

} // namespace keldrocards::inuse
