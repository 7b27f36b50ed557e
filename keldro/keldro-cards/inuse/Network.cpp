// Network interfaces of the function: in use when up, addressed or routed,
// or when an upper device built on them (a bond, bridge or team it is
// enslaved to, a VLAN or macvlan on it, and their uppers) is. An interface
// in another network namespace is not in this one's sysfs at all, so a
// network driver that shows none here counts too.
#include "Holders.h"

#include <algorithm>

namespace keldrocards::inuse {
namespace {

bool IsOurs(const std::string &driver)
{
    return driver == "vfio-pci" || driver == "uio_pci_generic" || driver == "pci-stub";
}

bool Up(const std::string &name)
{
    try {
        return (std::stoul(Line("/sys/class/net/" + name + "/flags"), nullptr, 16) & 0x1U) != 0;
    } catch (const std::exception &) {
        return false; // IFF_UP unreadable: gone
    }
}

// What the interface's state says of its use; empty when none.
std::string State(const Machine &machine, const std::string &name)
{
    std::vector<std::string> states;
    if (Up(name)) {
        states.push_back("is up");
    }
    if (machine.addressed.count(name) != 0) {
        states.push_back("has addresses");
    }
    if (machine.routed.count(name) != 0) {
        states.push_back("has routes");
    }
    if (states.size() > 1) {
        const std::string last = states.back();
        states.pop_back();
        return Join(states) + " and " + last;
    }
    return states.empty() ? "" : states.front();
}

// The devices built directly on an interface: its master and its uppers.
std::vector<std::string> Uppers(const std::string &name)
{
    const std::string folder = "/sys/class/net/" + name;
    std::vector<std::string> uppers;
    if (const std::string master = LinkName(folder + "/master"); !master.empty()) {
        uppers.push_back(master);
    }
    for (const std::string &entry : Entries(folder)) {
        if (entry.rfind("upper_", 0) == 0) {
            const std::string upper = entry.substr(6);
            if (std::find(uppers.begin(), uppers.end(), upper) == uppers.end()) {
                uppers.push_back(upper);
            }
        }
    }
    return uppers;
}

void UppersInUse(const Machine &machine, const std::string &lower, const std::string &name,
                 std::set<std::string> &seen, Uses &uses)
{
    for (const std::string &upper : Uppers(name)) {
        if (!seen.insert(upper).second) {
            continue;
        }
        if (const std::string state = State(machine, upper); !state.empty()) {
            const bool enslaved = LinkName("/sys/class/net/" + name + "/master") == upper;
            uses.push_back(
                {"its network interface " + lower + " is below " + upper +
                     (name == lower ? "" : " (through " + name + ")") + ", which " + state,
                 "ip link set " + upper + " down" +
                     (enslaved && name == lower
                          ? ", or take " + lower + " out of it (ip link set " + lower + " nomaster)"
                          : "")});
        }
        UppersInUse(machine, lower, upper, seen, uses);
    }
}

} // namespace

void Network(const Machine &machine, const PciDevice &device, Uses &uses)
{
    bool any = false;
    for (const std::string &name : Entries("/sys/class/net")) {
        if (!Below("/sys/class/net/" + name, device)) {
            continue;
        }
        any = true;
        if (const std::string state = State(machine, name); !state.empty()) {
            uses.push_back({"its network interface " + name + " " + state,
                            "ip link set " + name + " down (its addresses and routes go with it)"});
        }
        std::set<std::string> seen{name};
        UppersInUse(machine, name, name, seen, uses);
    }
    if (!any && !device.driver.empty() && !IsOurs(device.driver) &&
        device.classCode >> 16 == 0x02) {
        uses.push_back(
            {"its driver " + device.driver +
                 " serves no network interface in this network namespace: its "
                 "interface may live in another one",
             "find it (ip -all netns exec ip -br link) and move it back (ip -n NAME link "
             "set IFACE netns 1), or choose another device"});
    }
}

} // namespace keldrocards::inuse
