// bind and unbind: a card onto vfio-pci (or uio_pci_generic) and back to the
// kernel's choice of driver. Every check runs before the first change, so a
// refusal leaves the machine as it was, and a bind that fails after one gives
// every device back what it had. In sysfs only the named devices'
// driver_override, drivers_probe, their driver's unbind and bind are
// written; each step is printed as the command a user could have typed.
#include "Command.h"
#include "Driverctl.h"
#include "InUse.h"
#include "Inventory.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <keldro/Inspect.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>

namespace keldrocards {
namespace {

// These names serve both as the driver's folder under /sys/bus/pci/drivers and as the module given
// to modprobe.
constexpr const char *Vfio = "vfio-pci";
constexpr const char *Uio = "uio_pci_generic";

struct BindOptions
{
    std::string address;
    bool uio = false;
    bool group = false;
    bool persistent = false;
    bool noIsolation = false; // --uio with the IOMMU on: its DMA unconfined
};

// A reason to refuse, with what would clear it.
struct Refusal
{
    std::string cause;
    // May be empty; PrintRefusal then leaves out the fix line.
    std::string fix;
};

std::string DeviceFolder(const std::string &address)
{
    return "/sys/bus/pci/devices/" + address;
}

// sysfs readers here give an empty name for an unbound device; this makes it readable in messages.
std::string DriverText(const std::string &driver)
{
    return driver.empty() ? "no driver" : driver;
}

// The flush puts the command on the screen before it takes effect, and keeps it ahead of any error
// that follows on stderr.
void Step(const std::string &command)
{
    std::cout << command << std::endl;
}

// echo TEXT > FILE, as a root shell does it. False, with error set, when
// the kernel refused it.
bool WriteSysfs(const std::string &file, const std::string &text, std::string &error)
{
    Step("echo " + (text.empty() ? "" : text + " ") + "> " + file);
    // There is no O_CREAT: a driver or device that has gone is reported as a fault and no file is
    // created in its place. The printed path stays the plain system one, while the path opened
    // goes through the library's root.
    const int fd = open(keldro::SystemFile(file).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + file + ": " + std::strerror(errno);
        return false;
    }
    // An empty text still sends its newline, one byte, which is how driver_override is cleared; a
    // write of zero bytes would not reach the kernel's handler.
    const std::string line = text + "\n";
    const ssize_t written = write(fd, line.data(), line.size());
    // Saved at once, because close may overwrite errno.
    const int fault = errno;
    close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        // A short write sets no errno, so it is reported as an I/O error. The line goes out in one
        // write and is not resumed, since sysfs takes each write as a complete value.
        error = "cannot write " + file + ": " + std::strerror(written < 0 ? fault : EIO);
        return false;
    }
    return true;
}

bool RunStep(const std::string &command, const std::vector<std::string> &args, std::string &error)
{
    // Shows the bare command name: "/usr/sbin/modprobe" is printed as "modprobe". Without a slash
    // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string typed = command.substr(command.rfind('/') + 1);
    for (const std::string &arg : args) {
        typed += " " + arg;
    }
    Step(typed);
    const int status = RunSystemCommand(command, args, error);
    // A reason already given by RunSystemCommand is kept; the exit status is told only when there
    // is none.
    if (status != 0 && error.empty()) {
        error = typed + " failed with exit status " + std::to_string(status);
    }
    return status == 0;
}

// Tests the effective user, so sudo passes. It throws rather than returns, so callers must place
// it before their first change.
void RequireRoot(const std::string &command, const std::string &address)
{
    if (geteuid() != 0) {
        throw CouldNotRun(command + " needs root: it changes which driver serves " + address +
                              " through sysfs",
                          "sudo keldro-cards " + command + " " + address);
    }
}

std::string GroupText(const std::optional<uint32_t> &group)
{
    return group ? "IOMMU group " + std::to_string(*group) : std::string("its IOMMU group");
}

std::string MemberText(const GroupMember &member)
{
    // For example "0000:00:01.0 (pcieport, bridge)" or "0000:00:04.0 (no driver)".
    return member.address + " (" + DriverText(member.driver) + (member.bridge ? ", bridge" : "") +
           ")";
}

// Why VFIO could not take the device's group once the devices in toVfio
// are bound to vfio-pci; nothing when it could.
std::optional<Refusal> GroupRefusal(const Inventory &inventory, const PciDevice &device,
                                    const std::vector<std::string> &toVfio, bool wholeGroup,
                                    bool uio)
{
    const GroupViability viability = inventory.Viability(device, toVfio);
    if (viability.viable) {
        return std::nullopt;
    }
    std::string blocking;
    std::string members;
    for (const GroupMember &member : viability.blocking) {
        blocking += (blocking.empty() ? "" : ", ") + MemberText(member);
    }
    for (const GroupMember &member : viability.members) {
        members += (members.empty() ? "" : ", ") + MemberText(member);
    }
    Refusal refusal{GroupText(viability.group) + " would not be viable for VFIO: " + blocking +
                        " keep" + (viability.blocking.size() == 1 ? "s" : "") +
                        " another driver (members: " + members + ")",
                    ""};
    bool bridgeBlocks = false;
    for (const GroupMember &member : viability.blocking) {
        bridgeBlocks = bridgeBlocks || member.bridge;
    }
    if (bridgeBlocks) {
        refusal.fix = "a bridge under a hot-plug driver keeps the group from VFIO: unbind the "
                      "bridge from it, or choose a card in another slot";
    } else if (uio) {
        refusal.fix = "unbind the other members, or give them to vfio-pci, first; or choose a "
                      "card in another slot";
    } else if (!wholeGroup) {
        refusal.fix = "keldro-cards bind --group " + device.address +
                      " binds every device of the group to vfio-pci (bridges excepted), after "
                      "the same checks on each";
    } else {
        refusal.fix = "choose a card in another slot";
    }
    return refusal;
}

// The devices bind takes: the one named, or its whole group but bridges.
std::vector<const PciDevice *> Targets(const Inventory &inventory, const PciDevice &device,
                                       bool wholeGroup)
{
    // Without a known group the device stands alone, and Refusals reports the missing group for
    // vfio-pci. The pointers returned lead into the inventory, which must outlive them.
    if (!wholeGroup || !device.iommuGroup) {
        return {&device};
    }
    std::vector<const PciDevice *> targets;
    for (const PciDevice *member : inventory.Group(*device.iommuGroup)) {
        if (!member->bridge) {
            targets.push_back(member);
        }
    }
    return targets;
}

std::vector<Refusal> Refusals(const Inventory &inventory, const PciDevice &device,
                              const std::vector<const PciDevice *> &targets,
                              const BindOptions &options)
{
    std::vector<Refusal> refusals;
    const MachineUse use = MachineUse::Read();
    for (const PciDevice *target : targets) {
        for (const Use &found : use.Of(*target)) {
            const std::string who = target == &device ? "" : target->address + ": ";
            refusals.push_back({who + found.cause, found.fix});
        }
    }
    // A bridge alone is refused whatever its group; --uio without an IOMMU
    // has no group to check.
    const Iommu &iommu = inventory.iommu();
    if ((options.uio && iommu.state != Iommu::State::On) || (device.bridge && !options.group)) {
        return refusals;
    }
    // With the IOMMU on, a device under UIO stays in the kernel's DMA
    // domain, which its group mates share: what its user has it reach is
    // not confined as vfio-pci confines it. The same group checks, and the
    // risk taken only when asked for.
    if (options.uio && !options.noIsolation) {
        refusals.push_back(
            {"the IOMMU is on, and uio_pci_generic gives up its DMA isolation: the device's "
             "DMA is not confined to memory its user owns, as vfio-pci would confine it",
             "keldro-cards bind " + device.address +
                 " (vfio-pci); or, to accept the risk, keldro-cards bind --uio --no-isolation " +
                 device.address});
    }
    if (options.uio && !device.iommuGroup) {
        return refusals;
    }
    if (targets.empty()) {
        refusals.push_back({GroupText(device.iommuGroup) + " holds bridges alone: nothing to bind",
                            "bind a device behind the bridge"});
        return refusals;
    }
    if (iommu.state != Iommu::State::On) {
        refusals.push_back(
            {"vfio-pci needs the IOMMU, which is off: " + iommu.cause,
             iommu.fix + (iommu.fix.find("--uio") == std::string::npos
                              ? "; or, without an IOMMU, keldro-cards bind --uio " + device.address
                              : "")});
        return refusals;
    }
    if (!device.iommuGroup) {
        refusals.push_back({device.address + " has no IOMMU group, so vfio-pci cannot serve it",
                            "keldro-cards bind --uio " + device.address});
        return refusals;
    }
    std::vector<std::string> toVfio;
    for (const PciDevice *target : targets) {
        toVfio.push_back(target->address);
    }
    // The group's verdict as seen from a device bind takes, never from a
    // bridge, which would count as bound to vfio-pci.
    if (auto refusal =
            GroupRefusal(inventory, *targets.front(), toVfio, options.group, options.uio)) {
        refusals.push_back(std::move(*refusal));
    }
    return refusals;
}

// Goes to stderr, so stdout carries nothing but the steps taken and their results. Callers must
// print this before any change, or its "nothing was changed" would be untrue.
void PrintRefusal(const std::string &command, const std::string &address,
                  const std::vector<Refusal> &refusals)
{
    std::cerr << "keldro-cards: refusing to " << command << " " << address
              << "; nothing was changed:\n";
    for (const Refusal &refusal : refusals) {
        std::cerr << "  " << refusal.cause << "\n";
        if (!refusal.fix.empty()) {
            std::cerr << "    fix: " << refusal.fix << "\n";
        }
    }
}

// The driver link alone: bind reads it after every step, which must not
// read the device's config space each time.
std::string CurrentDriver(const std::string &address)
{
    std::error_code error;
    const std::filesystem::path target =
        std::filesystem::read_symlink(keldro::SystemFile(DeviceFolder(address) + "/driver"), error);
    return error ? std::string() : target.filename().string();
}

// driver_override as the kernel shows it, empty when none is set.
std::string CurrentOverride(const std::string &address)
{
    const std::string text =
        keldro::ReadSysfsLine(keldro::SystemFile(DeviceFolder(address) + "/driver_override"))
            .value_or("");
    return text == "(null)" ? std::string() : text;
}

// The driver driverctl records for the device; nothing without a record.
std::optional<std::string> CurrentRecord(const std::string &address)
{
    if (!DriverctlRecorded(address)) {
        return std::nullopt;
    }
    return keldro::ReadSysfsLine(keldro::SystemFile(DriverctlOverrideFile(address))).value_or("");
}

// What a device had before bind changed it, so that a bind that fails part
// way can give every device back what it had.
struct Before
{
    std::string address;
    std::string driver;                // empty: none
    std::string override;              // empty: none
    std::optional<std::string> record; // driverctl's, when it had one
};

Before Remember(const PciDevice &device)
{
    return {device.address, device.driver, CurrentOverride(device.address),
            CurrentRecord(device.address)};
}

// One device onto the driver: its old driver's unbind, the override, a
// probe, and the driver's own bind should the probe have taken none.
bool BindOne(const PciDevice &device, const std::string &driver, bool persistent,
             std::string &error)
{
    if (persistent) {
        // driverctl unbinds, sets the override, probes and records it.
        return RunStep(DriverctlCommand, {"set-override", device.address, driver}, error);
    }
    // The old driver must let go first: a probe passes over a device that is bound. An unbound
    // device has no driver folder to write to, so the step is skipped.
    if (!device.driver.empty() &&
        !WriteSysfs("/sys/bus/pci/drivers/" + device.driver + "/unbind", device.address, error)) {
        return false;
    }
    // The override must be in place before the probe, for it limits the match to the named driver;
    // otherwise the probe could hand the device straight back to its usual one.
    if (!WriteSysfs(DeviceFolder(device.address) + "/driver_override", driver, error) ||
        !WriteSysfs("/sys/bus/pci/drivers_probe", device.address, error)) {
        return false;
    }
    // drivers_probe succeeds whether or not a driver took the device; the
    // driver's bind says why it would not.
    if (CurrentDriver(device.address).empty()) {
        return WriteSysfs("/sys/bus/pci/drivers/" + driver + "/bind", device.address, error);
    }
    return true;
}

// Why a device is not where bind put it, with where to look further.
struct BindFault
{
    std::string cause;
    std::string hint;
};

// The fault of one device's bind; nothing when it is on the driver and,
// with --persistent, recorded by driverctl.
std::optional<BindFault> FaultOf(const std::string &address, const std::string &driver,
                                 bool persistent, bool done, const std::string &error)
{
    const std::string now = CurrentDriver(address);
    const std::string dmesg = "the kernel log (dmesg) tells why " + driver + " did not take it";
    if (now != driver) {
        return BindFault{address + " is bound to " + DriverText(now) + ", not " + driver +
                             (done ? "" : ": " + error),
                         dmesg};
    }
    if (!done) {
        return BindFault{error, "driverctl's messages above tell why"};
    }
    if (persistent && CurrentRecord(address) != driver) {
        return BindFault{"driverctl recorded no override of " + driver + " for " + address + " (" +
                             DriverctlOverrideFile(address) +
                             "), so it would not be restored at boot",
                         "check that /etc/driverctl.d can be written"};
    }
    return std::nullopt;
}

// Gives the device back what it had: off the driver bind gave it, the
// driverctl record and the override as they were, then its old driver. Each
// step only where the device differs from before, so a bind that failed at
// its first write changes nothing here. What could not be restored is
// added to left.
bool Restore(const Before &before, std::vector<std::string> &left)
{
    const std::string &address = before.address;
    std::string error;
    bool wrote = false;
    const auto note = [&left, &error, &wrote] {
        wrote = true;
        if (!error.empty()) {
            left.push_back(error);
            error.clear();
        }
    };
    if (const std::string now = CurrentDriver(address); !now.empty() && now != before.driver) {
        WriteSysfs("/sys/bus/pci/drivers/" + now + "/unbind", address, error);
        note();
    }
    // driverctl also sets or clears the override; no probe, ours comes last.
    if (CurrentRecord(address) != before.record) {
        if (before.record) {
            RunStep(DriverctlCommand, {"--noprobe", "set-override", address, *before.record},
                    error);
        } else {
            RunStep(DriverctlCommand, {"--noprobe", "unset-override", address}, error);
        }
        note();
    }
    if (CurrentOverride(address) != before.override) {
        WriteSysfs(DeviceFolder(address) + "/driver_override", before.override, error);
        note();
    }
    if (!before.driver.empty() && CurrentDriver(address).empty()) {
        WriteSysfs("/sys/bus/pci/drivers/" + before.driver + "/bind", address, error);
        note();
    }
    return wrote;
}

// Whether the device has what it had before, else says what differs.
bool Restored(const Before &before, std::vector<std::string> &left)
{
    const std::string &address = before.address;
    const std::size_t known = left.size();
    if (const std::string now = CurrentDriver(address); now != before.driver) {
        left.push_back(address + " is bound to " + DriverText(now) + ", not to " +
                       DriverText(before.driver) + " as before");
    }
    if (const std::string now = CurrentOverride(address); now != before.override) {
        left.push_back(address + " has the driver override " + (now.empty() ? "(none)" : now) +
                       ", not " + (before.override.empty() ? "(none)" : before.override) +
                       " as before");
    }
    if (const auto now = CurrentRecord(address); now != before.record) {
        left.push_back(now ? "driverctl records " + *now + " for " + address + " in " +
                                 DriverctlOverrideFile(address)
                           : "driverctl's record of " + address + " (" +
                                 DriverctlOverrideFile(address) + ") is gone");
    }
    return left.size() == known;
}

// Ending signals wait while bind changes drivers, so that a bind is done or
// undone, never left half way; the signal acts once it is.
class EndingSignalsHeld
{
public:
    EndingSignalsHeld()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            sigaddset(&ending, signal);
        }
        pthread_sigmask(SIG_BLOCK, &ending, &before_);
    }
    ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld &) = delete;
    EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

private:
    sigset_t before_{};
};

// A bind that failed after its first change: every device it changed, the
// last first, gets back what it had.
void Undo(const std::vector<Before> &changed, const std::string &driver, const BindFault &fault)
{
    std::cerr << "keldro-cards: " << fault.cause << "\n";
    std::cout << "# undoing the bind: each device gets back what it had" << std::endl;
    std::vector<std::string> left;
    std::vector<std::string> back;
    std::vector<std::string> stuck;
    for (auto before = changed.rbegin(); before != changed.rend(); ++before) {
        std::vector<std::string> faults;
        const bool wrote = Restore(*before, faults);
        if (Restored(*before, faults)) {
            back.push_back(
                wrote ? before->address + " is bound to " + DriverText(before->driver) + " again"
                      : before->address + " was not changed (" + DriverText(before->driver) + ")");
            std::cout << "# " << back.back() << (wrote ? ", as before" : "") << std::endl;
        } else {
            left.insert(left.end(), faults.begin(), faults.end());
            stuck.push_back(before->address);
        }
    }
    if (left.empty()) {
        std::string devices;
        for (const std::string &line : back) {
            devices += (devices.empty() ? "" : "; ") + line;
        }
        std::cerr << "  the bind to " << driver << " was undone: " << devices << "\n  "
                  << fault.hint << "\n";
        return;
    }
    std::cerr << "  the bind to " << driver << " could not be undone in full:\n";
    for (const std::string &line : left) {
        std::cerr << "    " << line << "\n";
    }
    for (const std::string &address : stuck) {
        std::cerr << "    fix: sudo keldro-cards unbind " << address
                  << " gives it back to the kernel's choice\n";
    }
    std::cerr << "  " << fault.hint << "\n";
}

Exit Bind(const BindOptions &options)
{
    const Inventory inventory = Inventory::Read();
    const PciDevice *device = inventory.Find(options.address);
    if (device == nullptr) {
        throw CouldNotRun("no PCI device " + options.address + " on this machine",
                          "keldro-cards list shows the devices there are");
    }
    const std::string driver = options.uio ? Uio : Vfio;
    const std::vector<const PciDevice *> targets = Targets(inventory, *device, options.group);
    if (const std::vector<Refusal> refusals = Refusals(inventory, *device, targets, options);
        !refusals.empty()) {
        PrintRefusal("bind", device->address, refusals);
        return Exit::CouldNotRun;
    }
    RequireRoot("bind", device->address);
    if (options.persistent && !SystemCommandExists(DriverctlCommand)) {
        throw CouldNotRun("--persistent records the override with driverctl, which is not "
                          "installed",
                          "apt install driverctl");
    }
    std::string error;
    // The module, unless its driver is there already (loaded or built in).
    if (access(keldro::SystemFile("/sys/bus/pci/drivers/" + driver).c_str(), F_OK) != 0 &&
        !RunStep(ModprobeCommand, {driver}, error)) {
        throw CouldNotRun("cannot load the module of " + driver + ": " + error,
                          "check that the running kernel has its modules (modinfo " + driver + ")");
    }
    // Success is told only once every device is bound, so that a group
    // bind undone part way never says that one of them is.
    std::vector<std::string> bound;
    std::vector<Before> changed;
    const EndingSignalsHeld held;
    for (const PciDevice *target : targets) {
        if (target->driver == driver && !options.persistent) {
            bound.push_back(target->address + " is bound to " + driver + " already");
            continue;
        }
        changed.push_back(Remember(*target));
        error.clear();
        const bool done = BindOne(*target, driver, options.persistent, error);
        if (const auto fault = FaultOf(target->address, driver, options.persistent, done, error)) {
            Undo(changed, driver, *fault);
            return Exit::Failed;
        }
        bound.push_back(target->address + " is bound to " + driver +
                        (options.persistent ? ", and driverctl restores that at boot" : ""));
    }
    for (const std::string &line : bound) {
        std::cout << "# " << line << std::endl;
    }
    return Exit::Ok;
}

// Drivers that bind hands devices to: unbind gives back only these, never
// a device that another driver serves.
bool OursToGiveBack(const std::string &driver)
{
    // An unbound device counts too, so unbind can clear an override left by a bind that stopped
    // halfway.
    return driver.empty() || driver == Vfio || driver == Uio || driver == "pci-stub";
}

Exit Unbind(const std::string &address)
{
    const Inventory inventory = Inventory::Read();
    const PciDevice *device = inventory.Find(address);
    if (device == nullptr) {
        throw CouldNotRun("no PCI device " + address + " on this machine",
                          "keldro-cards list shows the devices there are");
    }
    if (!OursToGiveBack(device->driver)) {
        throw CouldNotRun(device->address + " is bound to " + device->driver +
                              ", not to a driver bind uses (vfio-pci, uio_pci_generic, "
                              "pci-stub); nothing was changed",
                          "leave it to " + device->driver);
    }
    RequireRoot("unbind", device->address);
    // Before the first write: vfio-pci's unbind waits, uninterruptibly,
    // for a process that holds the device to let go.
    if (const std::vector<Use> holders = MachineUse::Read().Holding(*device); !holders.empty()) {
        std::vector<Refusal> refusals;
        for (const Use &holder : holders) {
            refusals.push_back({holder.cause, holder.fix});
        }
        PrintRefusal("unbind", device->address, refusals);
        return Exit::CouldNotRun;
    }
    const bool recorded = DriverctlRecorded(device->address);
    if (recorded && !SystemCommandExists(DriverctlCommand)) {
        throw CouldNotRun(device->address + " has an override recorded by driverctl (" +
                              DriverctlOverrideFile(device->address) +
                              "), which is not installed; nothing was changed",
                          "apt install driverctl");
    }
    std::string error;
    Exit exit = Exit::Ok;
    const auto fail = [&exit](const std::string &what) {
        std::cerr << "keldro-cards: " << what << "\n";
        exit = Exit::Failed;
    };
    if (!device->driver.empty() &&
        !WriteSysfs("/sys/bus/pci/drivers/" + device->driver + "/unbind", device->address, error)) {
        fail(error);
        return exit;
    }
    // driverctl 0.111's unset-override probes, fails when no driver takes
    // the device, and then keeps its file: so no probe there, ours below.
    if (recorded) {
        if (!RunStep(DriverctlCommand, {"--noprobe", "unset-override", device->address}, error)) {
            fail(error);
        }
    } else if (!WriteSysfs(DeviceFolder(device->address) + "/driver_override", "", error)) {
        fail(error);
    }
    if (!WriteSysfs("/sys/bus/pci/drivers_probe", device->address, error)) {
        fail(error);
    }
    if (DriverctlRecorded(device->address)) {
        fail("driverctl kept its override: " + DriverctlOverrideFile(device->address) +
             " is still there");
    }
    const std::string override =
        keldro::ReadSysfsLine(
            keldro::SystemFile(DeviceFolder(device->address) + "/driver_override"))
            .value_or("");
    if (!override.empty() && override != "(null)") {
        fail(device->address + " still has the driver override " + override);
    }
    const std::string now = CurrentDriver(device->address);
    if (!now.empty() && now == device->driver && now != "pci-stub") {
        fail(device->address + " is still bound to " + now);
    } else {
        std::cout << "# " << device->address << " is bound to " << DriverText(now)
                  << ", the kernel's choice" << std::endl;
    }
    return exit;
}

} // namespace

void AddBindCommands(CLI::App &app, Exit &exit)
{
    const auto options = std::make_shared<BindOptions>();
    CLI::App *bind = app.add_subcommand(
        "bind", "Binds a PCI device to vfio-pci (or uio_pci_generic), after checking that the "
                "machine does not use it and that VFIO can take its IOMMU group; needs root");
    bind->add_option("ADDRESS", options->address, "The device's PCI address (0000:00:04.0)")
        ->required();
    CLI::Option *uio = bind->add_flag("--uio", options->uio,
                                      "Bind to uio_pci_generic, for a machine without an IOMMU");
    bind->add_flag("--no-isolation", options->noIsolation,
                   "With --uio and the IOMMU on, accept that the device's DMA is not isolated")
        ->needs(uio);
    bind->add_flag("--group", options->group,
                   "Bind every device of its IOMMU group (bridges excepted), each checked")
        ->excludes(uio);
    bind->add_flag("--persistent", options->persistent,
                   "Record the binding with driverctl, which restores it at boot");
    bind->callback([options, &exit] { exit = Bind(*options); });

    const auto address = std::make_shared<std::string>();
    CLI::App *unbind = app.add_subcommand(
        "unbind", "Gives a device bound by bind back to the driver the kernel chooses for it, "
                  "or to none, and drops its driverctl override; needs root");
    unbind->add_option("ADDRESS", *address, "The device's PCI address")->required();
    unbind->callback([address, &exit] { exit = Unbind(*address); });
}

} // namespace keldrocards
