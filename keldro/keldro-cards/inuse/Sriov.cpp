// An SR-IOV physical function with virtual functions enabled: unbinding
// its driver tears them down, whatever serves them.
#include "Holders.h"

#include <algorithm>

namespace keldrocards::inuse {

// Adds a single use when virtual functions are enabled, naming each one with the driver bound to
// it. The count comes from sriov_numvfs and the names from the virtfn links beside it, so the use
// is reported even when no link is found.
void Sriov(const Machine &, const PciDevice &device, Uses &uses)
{
    const std::string folder = "/sys/bus/pci/devices/" + device.address;
    const std::string enabled = Line(folder + "/sriov_numvfs");
    // Line gives an empty string when the file can't be read, as on a function without SR-IOV.
    if (enabled.empty() || enabled == "0") {
        return;
    }
    std::vector<std::pair<int, std::string>> functions;
    for (const std::string &entry : Entries(folder)) {
        if (entry.rfind("virtfn", 0) == 0) {
            const std::string driver = LinkName(folder + "/" + entry + "/driver");
            functions.emplace_back(std::atoi(entry.c_str() + 6),
                                   LinkName(folder + "/" + entry) + " (" +
                                       (driver.empty() ? "no driver" : driver) + ")");
        }
    }
    // Entries sorts by name, which puts virtfn10 before virtfn2; sorting on the parsed index lists
    // 2 before 10.
    std::sort(functions.begin(), functions.end());
    std::vector<std::string> listed;
    for (const auto &[index, text] : functions) {
        listed.push_back(text);
    }
    uses.push_back({"it is an SR-IOV physical function with " + enabled +
                        " virtual functions enabled" +
                        (listed.empty() ? "" : " (" + Join(listed) + ")") +
                        ": unbinding its driver tears them down",
                    "end what uses them, then echo 0 > /sys/bus/pci/devices/" + device.address +
                        "/sriov_numvfs"});
}

} // namespace keldrocards::inuse
