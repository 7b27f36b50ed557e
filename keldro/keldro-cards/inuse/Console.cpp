// Serial ports of the function that are a kernel console: the console's
// writes would go nowhere, and a writer to /dev/console then blocks for
// good. A port held open (a getty) is the open-node module's.
#include "Holders.h"

#include <filesystem>
#include <keldro/Inspect.h>
#include <sstream>

namespace keldrocards::inuse {

void Console(const Machine &, const PciDevice &device, Uses &uses)
{
    // NAME FLAGS (CONSOLE FLAGS) MAJOR:MINOR, one console a line.
    std::set<std::string> consoles;
    for (const std::string &line : keldro::ReadSysfsLines(keldro::SystemFile("/proc/consoles"))
                                       .value_or(std::vector<std::string>{})) {
        if (const auto last = line.find_last_of(" \t"); last != std::string::npos) {
            consoles.insert(line.substr(last + 1));
        }
    }
    for (const Node &node : NodesOf(device)) {
        if (std::filesystem::path(node.folder).parent_path().filename() == "tty" &&
            consoles.count(node.number) != 0) {
            uses.push_back(
                {"its serial port " + node.name + " is a kernel console (/proc/consoles)",
                 "remove console=" + node.name +
                     " from the kernel command line and restart, or choose another "
                     "port"});
        }
    }
}

} // namespace keldrocards::inuse
