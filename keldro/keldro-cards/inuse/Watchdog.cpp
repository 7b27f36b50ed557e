// A kernel watchdog of the function that runs: whatever pets it (systemd's
// RuntimeWatchdogSec, a watchdog daemon) loses the machine's hang
// protection when its driver goes, and with nowayout the machine restarts.
// One held open is the open-node module's, when sysfs ties it to the
// function.
//
// Some drivers register their watchdog with no parent (Debian 12's kernel
// does so for the i6300esb): it hangs under /sys/devices/virtual, and
// nothing in sysfs names its device. The kernel still enforces the tie: the
// watchdog core holds the driver's module while the node is open, and keeps
// holding it while a watchdog left running at close. So an untied watchdog
// that runs counts as the function's when its driver's module is held by
// more than the modules that use it.
#include "Holders.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <keldro/Inspect.h>
#include <map>
#include <sys/sysmacros.h>

namespace keldrocards::inuse {
namespace {

namespace fs = std::filesystem;

const char kRunsIt[] = "RuntimeWatchdogSec=0 in /etc/systemd/system.conf, then systemctl "
                       "daemon-reexec; or stop the watchdog daemon";

std::string Nowayout(const std::string &folder)
{
    return Line(folder + "/nowayout") == "1" ? ", and with nowayout the machine restarts" : "";
}

// Whether the watchdog hangs under the virtual devices: registered with no
// parent, so tied to no device.
bool Untied(const std::string &folder)
{
    std::error_code error;
    const fs::path real = fs::canonical(keldro::SystemFile(folder), error);
    std::error_code virtualError;
    const fs::path virtuals =
        fs::canonical(keldro::SystemFile("/sys/devices/virtual"), virtualError);
    if (error || virtualError) {
        return false;
    }
    const auto [at, unused] =
        std::mismatch(virtuals.begin(), virtuals.end(), real.begin(), real.end());
    return at == virtuals.end();
}

// The device's driver's loadable module while something other than the
// modules built on it holds it; nothing for a driver built in (no refcnt).
struct HeldModule
{
    std::string name;
    long references = 0;
    std::size_t byModules = 0;
};

std::optional<HeldModule> DriverModuleHeld(const PciDevice &device)
{
    if (device.driver.empty()) {
        return std::nullopt;
    }
    HeldModule module;
    module.name = LinkName("/sys/bus/pci/devices/" + device.address + "/driver/module");
    if (module.name.empty()) {
        return std::nullopt;
    }
    const std::string folder = "/sys/module/" + module.name;
    const std::string count = Line(folder + "/refcnt");
    if (count.empty() || !std::all_of(count.begin(), count.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return std::nullopt;
    }
    module.references = std::stol(count);
    module.byModules = Entries(folder + "/holders").size();
    if (module.references <= static_cast<long>(module.byModules)) {
        return std::nullopt;
    }
    return module;
}

// The processes that hold the watchdog's node open, with the node each
// holds: /dev/watchdogN, and /dev/watchdog, which the first watchdog also
// serves.
std::map<int, std::pair<const OpenFile *, std::string>>
HoldersOf(const Machine &machine, const std::string &name, const std::string &folder)
{
    std::map<NodeId, std::string> ids;
    const auto add = [&ids](const std::string &path, std::optional<NodeId> id) {
        if (id) {
            ids.emplace(*id, path);
        }
    };
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(Line(folder + "/dev").c_str(), "%u:%u", &major, &minor) == 2) {
        add("/dev/" + name, NodeId{true, false, makedev(major, minor), 0});
    }
    add("/dev/" + name, IdOf("/dev/" + name));
    if (name == "watchdog0") {
        add("/dev/watchdog", NodeId{true, false, makedev(10, 130), 0}); // the misc device's
        add("/dev/watchdog", IdOf("/dev/watchdog"));
    }
    std::map<int, std::pair<const OpenFile *, std::string>> holders;
    for (const OpenFile &file : machine.openFiles) {
        if (!file.id || holders.count(file.pid) != 0) {
            continue;
        }
        if (const auto found = ids.find(*file.id); found != ids.end() && StillOpenAfterUdev(file)) {
            holders.emplace(file.pid, std::make_pair(&file, found->second));
        }
    }
    return holders;
}

void UntiedUse(const Machine &machine, const PciDevice &device, const std::string &name,
               const std::string &folder, std::optional<std::optional<HeldModule>> &module,
               Uses &uses)
{
    const bool active = Line(folder + "/state") == "active";
    const auto holders = HoldersOf(machine, name, folder);
    if (!active && holders.empty()) {
        return;
    }
    if (!module) {
        module = DriverModuleHeld(device);
    }
    if (!*module) {
        return;
    }
    const HeldModule &held = **module;
    const std::string identity = Line(folder + "/identity");
    std::vector<std::string> holding;
    std::vector<std::string> ends;
    for (const auto &[pid, file] : holders) {
        holding.push_back(ProcessText(*file.first) + " holds " + file.second + " open");
        if (pid != 1) {
            ends.push_back("kill " + std::to_string(pid));
        }
    }
    std::string cause = "the watchdog " + name + (identity.empty() ? "" : " (" + identity + ")") +
                        (active ? " is active" : " is held open");
    if (!holding.empty()) {
        cause += ", and " + Join(holding, " and ");
    }
    cause += ": this kernel ties that watchdog to no device, so it counts as this device's "
             "because the driver's module " +
             held.name + " is held (" + std::to_string(held.references) + " references, " +
             std::to_string(held.byModules) +
             " of them by other modules); unbinding the driver would end the machine's hang "
             "protection" +
             Nowayout(folder);
    uses.push_back({cause, std::string("stop what runs it (") + kRunsIt +
                               (ends.empty() ? "" : "; or end its holder: " + Join(ends)) +
                               "), so that the module is no longer held"});
}

} // namespace

void Watchdog(const Machine &machine, const PciDevice &device, Uses &uses)
{
    std::optional<std::optional<HeldModule>> module; // read once, when needed
    for (const std::string &name : Entries("/sys/class/watchdog")) {
        const std::string folder = "/sys/class/watchdog/" + name;
        if (Untied(folder)) {
            UntiedUse(machine, device, name, folder, module, uses);
            continue;
        }
        if (!Below(folder, device) || Line(folder + "/state") != "active") {
            continue;
        }
        uses.push_back({"its watchdog " + name +
                            " is active: unbinding its driver ends the machine's hang protection" +
                            Nowayout(folder),
                        std::string("stop what runs it (") + kRunsIt + ")"});
    }
}

} // namespace keldrocards::inuse
