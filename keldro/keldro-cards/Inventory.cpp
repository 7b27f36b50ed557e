/*
 * Takes a snapshot of the machine's PCI devices, kernel watchdogs and IOMMU state from sysfs,
 * /proc and config space, and answers questions about it. Inventory::Read lists the device folder,
 * reads each entry through ReadDevice, sorts the result, then adds the watchdogs and the IOMMU.
 * Find, Group and Viability work on that copy and do not go back to the system, so a driver bound
 * later shows after a new Read. Most values that cannot be read turn into an empty optional, an
 * empty string or zero; a missing vendor id instead drops the device.
 */
#include "Inventory.h"

#include "ConfigSpace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <keldro/Inspect.h>
#include <limits.h>
#include <limits>
#include <unistd.h>

namespace keldrocards {
namespace {

namespace fs = std::filesystem;

// Flags of the kernel's resource table (include/linux/ioport.h).
constexpr uint64_t kResourceIo = 0x100;
constexpr uint64_t kResourceMem = 0x200;
constexpr uint64_t kResourcePrefetch = 0x2000;
constexpr uint64_t kResourceMem64 = 0x100000;

// Config space offsets (PCI Local Bus 3.0).
constexpr std::size_t kHeaderSize = 0x40;
constexpr std::size_t kStatus = 0x06;
// Bit 4 of the status register, which lies in its low byte, so testing the one byte at 0x06 is
// enough.
constexpr uint8_t kStatusCapabilities = 0x10;
constexpr std::size_t kCapabilityPointer = 0x34;
constexpr std::size_t kInterruptPin = 0x3D;
constexpr uint8_t kCapabilityMsi = 0x05;
constexpr uint8_t kCapabilityMsix = 0x11;

std::string Basename(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a sysfs link points at: the driver, the IOMMU group.
std::string LinkTarget(const std::string &link)
{
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned size. A missing
    // link, as for a device without a driver, gives an empty name.
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    if (size <= 0) {
        return {};
    }
    return Basename(std::string(target, static_cast<std::size_t>(size)));
}

// The whole text must be a number: "12x" gives nothing, as do missing and empty text. A value too
// large for the type comes back as its maximum, which is why Seconds and ReadBootStatus compare
// before they narrow.
std::optional<uint64_t> Number(const std::optional<std::string> &text, int base = 0)
{
    if (!text || text->empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text->c_str(), &end, base);
    if (end == text->c_str() || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// An id that cannot be read becomes 0, indistinguishable from a real 0; ReadDevice checks the
// vendor itself for that reason.
uint16_t Id(const std::string &folder, const char *file)
{
    return static_cast<uint16_t>(
        Number(keldro::ReadSysfsLine(folder + "/" + file), 16).value_or(0));
}

std::vector<Bar> ReadBars(const std::string &folder)
{
    std::vector<Bar> bars;
    const auto lines = keldro::ReadSysfsLines(folder + "/resource");
    if (!lines) {
        return bars;
    }
    // The first six lines are the BARs; those after them describe the expansion ROM and, on
    // bridges, the windows. Unused BARs are skipped but keep their place, so with BAR 1 empty the
    // next one still has index 2.
    for (std::size_t index = 0; index < 6 && index < lines->size(); ++index) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        unsigned long long flags = 0;
        if (std::sscanf((*lines)[index].c_str(), "%llx %llx %llx", &start, &end, &flags) != 3 ||
            end == 0 || end < start || (flags & (kResourceIo | kResourceMem)) == 0) {
            continue;
        }
        Bar bar;
        bar.index = static_cast<int>(index);
        bar.io = (flags & kResourceIo) != 0;
        bar.start = start;
        // The end address is inclusive: 0xf7000000 to 0xf7000fff is 0x1000 bytes.
        bar.size = end - start + 1;
        bar.is64 = !bar.io && (flags & kResourceMem64) != 0;
        bar.prefetchable = !bar.io && (flags & kResourcePrefetch) != 0;
        bars.push_back(bar);
    }
    return bars;
}

// The interrupts from the standard header and the capability list, walked
// a capability at a time and no further than it needs.
Interrupts ReadInterrupts(const std::string &path)
{
    Interrupts interrupts;
    const ConfigFile config(path);
    // The standard header, which any user may read.
    const std::vector<uint8_t> header = config.Read(0, kHeaderSize);
    // Pins 1 to 4 are INTA to INTD and 0 means no pin; a larger byte is not a valid pin and is not
    // recorded.
    if (header.size() > kInterruptPin) {
        const uint8_t pin = header[kInterruptPin];
        if (pin <= 4) {
            interrupts.pin = pin;
        }
    }
    if (header.size() <= kCapabilityPointer) {
        return interrupts;
    }
    // A device without a capability list certainly has no MSI or MSI-X, hence zeros here, where
    // the short header above leaves the counts unset.
    if ((header[kStatus] & kStatusCapabilities) == 0) {
        interrupts.msiVectors = 0;
        interrupts.msixVectors = 0;
        return interrupts;
    }
    // Past what could be read nothing is known, in either direction.
    std::optional<uint32_t> msi;
    std::optional<uint32_t> msix;
    // The two lowest bits of a capability pointer are reserved and must be masked off, here and at
    // each next pointer.
    std::size_t at = header[kCapabilityPointer] & 0xFCu;
    for (int steps = 0; at != 0 && !(msi && msix); ++steps) {
        // Capabilities lie from 0x40 to 0xFF, room for 48 entries of four bytes, so a 49th step
        // means the chain loops. A pointer into the standard header is just as broken.
        if (at < kHeaderSize || steps >= 48) {
            return interrupts; // a broken list tells nothing
        }
        const std::optional<uint32_t> capability = config.Dword(at);
        // What was found before the unreadable entry is kept; the other count stays unset, since
        // the capability may lie further on.
        if (!capability) {
            interrupts.msiVectors = msi;
            interrupts.msixVectors = msix;
            return interrupts;
        }
        // The low byte is the id, the next byte the next pointer, the upper half the control word.
        // 0x00867005 is MSI with the next entry at 0x70 and control 0x0086, whose bits 1 to 3 hold
        // 3, so 1 << 3 = 8 vectors.
        const uint8_t id = static_cast<uint8_t>(*capability);
        const uint16_t control = static_cast<uint16_t>(*capability >> 16);
        if (id == kCapabilityMsi && !msi) {
            msi = 1u << ((control >> 1) & 0x7u);
        } else if (id == kCapabilityMsix && !msix) {
            // The table size is stored less one: 0x01F means 32 vectors.
            msix = (control & 0x7FFu) + 1;
        }
        at = (*capability >> 8) & 0xFCu;
    }
    // Here the list was read to its end or both were found, so a capability not seen is truly
    // absent and counts as 0.
    interrupts.msiVectors = msi.value_or(0);
    interrupts.msixVectors = msix.value_or(0);
    return interrupts;
}

// Matches on base class and subclass, ignoring the interface byte: 0x0c0500 becomes 0x0c05 and
// matches. Of the system peripherals, 0x0880 ("other") is left out on purpose of the range, so
// such a device is not marked as the host's.
bool HostOwn(uint32_t classCode)
{
    const uint32_t subclass = classCode >> 8;
    // Memory controllers; PICs, DMA controllers, timers, RTCs and IOMMUs;
    // SMBus controllers.
    return classCode >> 16 == 0x05 || (subclass >= 0x0800 && subclass <= 0x0803) ||
           subclass == 0x0806 || subclass == 0x0c05;
}

// Sort key of an address: domain by value, then bus, device and function.
std::pair<uint64_t, std::string> AddressOrder(const std::string &address)
{
    const auto colon = address.find(':');
    // "0000:03:00.0" gives {0, ":03:00.0"}. Comparing the domain as a number puts 10000 after
    // ffff, which text order would not; the rest has fixed width, so text order serves.
    return {std::strtoull(address.substr(0, colon).c_str(), nullptr, 16),
            colon == std::string::npos ? "" : address.substr(colon)};
}

// Nothing comes back when the vendor cannot be read, which covers an address with no device and
// one that went away after it was listed.
std::optional<PciDevice> ReadDevice(const std::string &address)
{
    PciDevice device;
    device.address = address;
    device.folder = keldro::SystemFile("/sys/bus/pci/devices/" + address);
    const std::string &folder = device.folder;
    const auto vendor = Number(keldro::ReadSysfsLine(folder + "/vendor"), 16);
    if (!vendor) {
        return std::nullopt;
    }
    device.vendor = static_cast<uint16_t>(*vendor);
    device.device = Id(folder, "device");
    device.subsystemVendor = Id(folder, "subsystem_vendor");
    device.subsystemDevice = Id(folder, "subsystem_device");
    device.classCode =
        static_cast<uint32_t>(Number(keldro::ReadSysfsLine(folder + "/class"), 16).value_or(0));
    device.driver = LinkTarget(folder + "/driver");
    if (const std::string group = LinkTarget(folder + "/iommu_group"); !group.empty()) {
        // Group 0 is a real group, so a device without one keeps the optional empty and not 0.
        if (const auto number = Number(group, 10)) {
            device.iommuGroup = static_cast<uint32_t>(*number);
        }
    }
    device.bridge = device.classCode >> 16 == 0x06;
    device.host = HostOwn(device.classCode);
    // The kernel offers this file for VGA devices; elsewhere its absence reads as "0".
    device.bootVga = keldro::ReadSysfsLine(folder + "/boot_vga").value_or("0") == "1";
    device.bars = ReadBars(folder);
    device.interrupts = ReadInterrupts(folder + "/config");
    return device;
}

// A folder that cannot be opened yields no names and no error. The order is whatever the file
// system gives, so callers that need one sort for themselves.
std::vector<std::string> Entries(const std::string &folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

std::optional<uint32_t> Seconds(const std::string &file)
{
    const auto value = Number(keldro::ReadSysfsLine(file), 10);
    if (!value || *value > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*value);
}

} // namespace

// Takes the class name, such as "watchdog0", not the device node. Nothing means the status is
// unknown, which differs from a status of 0.
std::optional<uint32_t> ReadBootStatus(const std::string &name)
{
    const auto flags = Number(
        keldro::ReadSysfsLine(keldro::SystemFile("/sys/class/watchdog/" + name + "/bootstatus")),
        10);
    if (!flags || *flags > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*flags);
}

// The list follows the table's order, not the bits', so the watchdog's own restart comes first:
// 0x21 gives that sentence, then the one on overheating. It is not empty even for 0, since callers
// show it as it is.
std::vector<std::string> BootStatusWords(uint32_t flags)
{
    // linux/watchdog.h's WDIOF_* bits that drivers set in bootstatus.
    static constexpr std::array<std::pair<uint32_t, const char *>, 7> kFlags{{
        {0x0020, "the last restart was this watchdog's"},
        {0x0001, "it restarted the machine as it overheated"},
        {0x0002, "a fan failed"},
        {0x0004, "external relay 1 tripped"},
        {0x0008, "external relay 2 tripped"},
        {0x0010, "the supply voltage fell too low"},
        {0x0040, "the supply voltage rose too high"},
    }};
    std::vector<std::string> words;
    uint32_t known = 0;
    for (const auto &[bit, text] : kFlags) {
        known |= bit;
        if ((flags & bit) != 0) {
            words.push_back(std::string(text));
        }
    }
    // Bits outside the table are shown, not dropped: with the known bits making 0x7F, a status of
    // 0x180 gives "other flags 0x180". Eight characters hold the longest 32-bit value in hex.
    if (const uint32_t other = flags & ~known; other != 0) {
        std::array<char, 8> hex{};
        const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), other, 16).ptr;
        words.push_back("other flags 0x" + std::string(hex.data(), end));
    }
    if (words.empty()) {
        words.push_back("no restart recorded by this watchdog");
    }
    return words;
}

std::string BootStatusText(const std::optional<uint32_t> &flags)
{
    if (!flags) {
        return "unknown";
    }
    std::string text;
    for (const std::string &words : BootStatusWords(*flags)) {
        if (!text.empty()) {
            text += "; ";
        }
        text += words;
    }
    return text;
}

nlohmann::json BootStatusJson(const std::optional<uint32_t> &flags)
{
    // JSON null keeps an unread status apart from flags 0, as "unknown" does in BootStatusText.
    if (!flags) {
        return nullptr;
    }
    return {{"flags", *flags}, {"words", BootStatusWords(*flags)}};
}

namespace {

std::vector<KernelWatchdog> ReadWatchdogs()
{
    std::vector<KernelWatchdog> watchdogs;
    const std::string classFolder = keldro::SystemFile("/sys/class/watchdog");
    for (const std::string &name : Entries(classFolder)) {
        if (!name.starts_with("watchdog")) {
            continue;
        }
        const std::string folder = classFolder + "/" + name;
        KernelWatchdog watchdog;
        watchdog.name = name;
        watchdog.node = "/dev/" + name;
        watchdog.identity = keldro::ReadSysfsLine(folder + "/identity").value_or("");
        watchdog.timeout = Seconds(folder + "/timeout");
        watchdog.minTimeout = Seconds(folder + "/min_timeout");
        watchdog.maxTimeout = Seconds(folder + "/max_timeout");
        if (const auto nowayout = Number(keldro::ReadSysfsLine(folder + "/nowayout"), 10)) {
            watchdog.nowayout = *nowayout != 0;
        }
        watchdog.state = keldro::ReadSysfsLine(folder + "/state").value_or("");
        watchdog.bootstatus = ReadBootStatus(name);
        const std::string parent = LinkTarget(folder + "/device");
        // The parent may be a platform device, whose folder name is no PCI address; parentPci is
        // then not filled in.
        if (keldro::CanonicalPciAddress(parent)) {
            watchdog.parentPci = parent;
        }
        watchdogs.push_back(std::move(watchdog));
    }
    // watchdog2 before watchdog10.
    std::sort(watchdogs.begin(), watchdogs.end(), [](const auto &a, const auto &b) {
        // Length is compared before text, since text alone puts "watchdog10" before "watchdog2".
        return std::pair(a.name.size(), a.name) < std::pair(b.name.size(), b.name);
    });
    return watchdogs;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Matches whole words between spaces. "iommu=off" is therefore not found inside "intel_iommu=off",
// where an underscore precedes it, and ReadIommu can name the option really given.
bool OnCommandLine(const std::string &commandLine, std::string_view argument)
{
    std::size_t at = 0;
    while ((at = commandLine.find(argument, at)) != std::string::npos) {
        const bool starts = at == 0 || commandLine[at - 1] == ' ';
        const std::size_t end = at + argument.size();
        if (starts && (end == commandLine.size() || commandLine[end] == ' ')) {
            return true;
        }
        at = end;
    }
    return false;
}

} // namespace

// Tells whether a device with this driver may stay in an IOMMU group that vfio hands to a user. No
// driver at all also qualifies, as then nothing in the kernel drives the device's DMA. Names are
// compared exactly.
bool LeavesDmaToOwner(std::string_view driver)
{
    return driver.empty() || driver == "vfio-pci" || driver == "pci-stub" || driver == "pcieport";
}

// Decides from the strongest evidence down: existing IOMMU groups prove it is on, with no look at
// firmware tables. Otherwise an ACPI table separates "left off by the kernel" from "not described
// by the firmware", because the two need different fixes.
Iommu ReadIommu()
{
    Iommu iommu;
    if (!Entries(keldro::SystemFile("/sys/kernel/iommu_groups")).empty()) {
        iommu.state = Iommu::State::On;
        return iommu;
    }
    for (const char *table : {"DMAR", "IVRS", "VIOT"}) {
        if (Exists(keldro::SystemFile("/sys/firmware/acpi/tables/") + table)) {
            iommu.table = table;
            break;
        }
    }
    if (iommu.table.empty()) {
        iommu.state = Iommu::State::NoFirmwareTable;
        iommu.cause = "the IOMMU is off in the firmware: it describes none to the kernel (no "
                      "DMAR or IVRS ACPI table)";
        iommu.fix = "turn VT-d (Intel) or AMD-Vi / IOMMU (AMD) on in the firmware setup and boot "
                    "again; on a machine without an IOMMU, bind to uio_pci_generic with --uio";
        return iommu;
    }
    iommu.state = Iommu::State::OffByKernel;
    const std::string commandLine =
        keldro::ReadSysfsLine(keldro::SystemFile("/proc/cmdline")).value_or("");
    iommu.cause = "the firmware describes an IOMMU (ACPI " + iommu.table +
                  " table), but the kernel left it off";
    const bool intel = iommu.table == "DMAR";
    // The first option found decides the advice, and a second one on the same line is not
    // mentioned.
    for (const char *off : {"intel_iommu=off", "amd_iommu=off", "iommu=off"}) {
        if (OnCommandLine(commandLine, off)) {
            iommu.cause += std::string(" (") + off + " on its command line)";
            iommu.fix =
                std::string("remove ") + off +
                (intel && std::string_view(off) != "amd_iommu=off" ? " and add intel_iommu=on"
                                                                   : "") +
                " on the kernel command line (GRUB_CMDLINE_LINUX in /etc/default/grub, "
                "then update-grub) and reboot";
            return iommu;
        }
    }
    iommu.fix = intel ? "add intel_iommu=on to the kernel command line (GRUB_CMDLINE_LINUX in "
                        "/etc/default/grub, then update-grub) and reboot"
                      : "check the kernel command line for IOMMU options that turn it off, and "
                        "the kernel's log (journalctl -k | grep -i iommu) for why it stayed off";
    return iommu;
}

// Reads one device afresh, outside any Inventory. A malformed address and an absent device both
// give nothing.
std::optional<PciDevice> ReadPciDevice(std::string_view address)
{
    const auto canonical = keldro::CanonicalPciAddress(address);
    if (!canonical) {
        return std::nullopt;
    }
    return ReadDevice(*canonical);
}

Inventory Inventory::Read()
{
    Inventory inventory;
    for (const std::string &name : Entries(keldro::SystemFile("/sys/bus/pci/devices"))) {
        if (!keldro::CanonicalPciAddress(name)) {
            continue;
        }
        // A device can vanish between the listing and this read; it is then left out and the rest
        // go on.
        if (auto device = ReadDevice(name)) {
            inventory.devices_.push_back(std::move(*device));
        }
    }
    std::sort(inventory.devices_.begin(), inventory.devices_.end(),
              [](const PciDevice &a, const PciDevice &b) {
                  return AddressOrder(a.address) < AddressOrder(b.address);
              });
    inventory.watchdogs_ = ReadWatchdogs();
    inventory.iommu_ = ReadIommu();
    return inventory;
}

// The pointer leads into this inventory's own list, so it must not outlive the inventory. Null
// stands for a malformed address as well as an unknown one.
const PciDevice *Inventory::Find(std::string_view address) const
{
    const auto canonical = keldro::CanonicalPciAddress(address);
    if (!canonical) {
        return nullptr;
    }
    for (const PciDevice &device : devices_) {
        if (device.address == *canonical) {
            return &device;
        }
    }
    return nullptr;
}

const KernelWatchdog *Inventory::FindWatchdog(std::string_view node) const
{
    // /dev/watchdog is watchdog0, as the library reads it.
    const std::string_view wanted = node == "/dev/watchdog" ? "/dev/watchdog0" : node;
    for (const KernelWatchdog &watchdog : watchdogs_) {
        if (watchdog.node == wanted) {
            return &watchdog;
        }
    }
    return nullptr;
}

// The group's members include the device the caller started from; the pointers live as long as
// this inventory.
std::vector<const PciDevice *> Inventory::Group(uint32_t group) const
{
    std::vector<const PciDevice *> members;
    for (const PciDevice &device : devices_) {
        if (device.iommuGroup == group) {
            members.push_back(&device);
        }
    }
    return members;
}

// Tells whether the device's group could be given to vfio once the device and those in toVfio are
// bound to it. If 0000:03:00.0 is asked about and 0000:03:00.1 has snd_hda_intel, the second
// blocks until it is named in toVfio. Those names are compared as text, so they must be in
// canonical form. A device without a group returns early, with no members.
GroupViability Inventory::Viability(const PciDevice &device,
                                    const std::vector<std::string> &toVfio) const
{
    GroupViability viability;
    viability.group = device.iommuGroup;
    if (!device.iommuGroup) {
        return viability;
    }
    viability.viable = true;
    for (const PciDevice *member : Group(*device.iommuGroup)) {
        GroupMember entry{member->address, member->driver, member->bridge};
        const bool named = member->address == device.address ||
                           std::find(toVfio.begin(), toVfio.end(), member->address) != toVfio.end();
        // Bridges get no exception of their own: one bound to pcieport passes by its driver, and
        // the bridge flag is just reported.
        if (!named && !LeavesDmaToOwner(member->driver)) {
            viability.viable = false;
            // Copied here, as the entry is moved into members right after; a blocking device
            // appears in both lists.
            viability.blocking.push_back(entry);
        }
        viability.members.push_back(std::move(entry));
    }
    return viability;
}

} // namespace keldrocards
