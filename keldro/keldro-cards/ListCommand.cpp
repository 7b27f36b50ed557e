// list: every PCI device that could be a card, and the kernel watchdogs,
// with what the window would need to know of them.
#include "BankView.h"
#include "Command.h"
#include "HardwareNames.h"
#include "Inventory.h"
#include "Text.h"

#include <iostream>
#include <memory>

namespace keldrocards {
namespace {

// Filled by the command line parser, read by List only once parsing is done. An empty bank stands
// for no --bank at all, so BankToName then looks for the default one.
struct ListOptions
{
    bool all = false;
    bool json = false;
    std::string bank;
};

// The words are values of the JSON "state" key, so changing one changes the output that scripts
// read. NoFirmwareTable leaves the switch by break and shares the return at the end, which gives
// the function a value on every path.
const char *IommuStateName(Iommu::State state)
{
    switch (state) {
    case Iommu::State::On:
        return "on";
    case Iommu::State::OffByKernel:
        return "off_by_kernel";
    case Iommu::State::NoFirmwareTable:
        break;
    }
    return "off_in_firmware";
}

// Keeps an unreadable count apart from a count of zero: MSI vectors of 0 come out as 0 (no
// capability), an empty optional as null.
nlohmann::json Optional(const std::optional<uint32_t> &value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// An empty string is how the inventory and the bank say "none" or "unreadable", so it becomes null
// and the key stays in the object.
nlohmann::json OrNull(const std::string &value)
{
    return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
}

// Null when no bank was read or no card of it matches. The device ID lets KindSeen take the
// hardware into account; a watchdog has none to give and passes nothing.
nlohmann::json BankJson(const BankCard *card, std::optional<uint16_t> pciDeviceId)
{
    if (card == nullptr) {
        return nullptr;
    }
    return {{"card", card->index},
            {"name", OrNull(card->name)},
            {"kind", KindName(KindSeen(*card, pciDeviceId).kind)}};
}

// The text twin of BankJson. It brings its own two leading spaces and is empty without a card, so
// a caller can append it to a finished line unconditionally.
std::string BankText(const BankCard *card, std::optional<uint16_t> pciDeviceId)
{
    if (card == nullptr) {
        return "";
    }
    std::string text = "  bank card " + std::to_string(card->index);
    if (!card->name.empty()) {
        text += " \"" + card->name + "\"";
    }
    return text + " (" + KindName(KindSeen(*card, pciDeviceId).kind) + ")";
}

// Whether VFIO could take the group as it is: its verdict counts every
// member but the device itself, which bind would move to vfio-pci.
bool ViableNow(const PciDevice &device, const GroupViability &viability)
{
    // Both halves are needed. For a device alone in its group under an ordinary network driver,
    // viable is true because the device itself is not counted, but LeavesDmaToOwner is false, so
    // the answer is no until it is bound.
    return viability.viable && LeavesDmaToOwner(device.driver);
}

// One entry of "devices". Keys are present whatever could be read, with null for what is unknown
// or absent, so a consumer tests values and not keys. IDs, the class and BAR starts are text from
// Hex, while sizes and vector counts are numbers.
nlohmann::json DeviceJson(const PciDevice &device, const PciNames &names,
                          const GroupViability &viability, const BankCard *card)
{
    nlohmann::json bars = nlohmann::json::array();
    for (const Bar &bar : device.bars) {
        bars.push_back({{"index", bar.index},
                        {"kind", bar.io ? "io" : "memory"},
                        {"start", Hex(bar.start, 1)},
                        {"size", bar.size},
                        {"64bit", bar.is64},
                        {"prefetchable", bar.prefetchable}});
    }
    nlohmann::json blocking = nlohmann::json::array();
    for (const GroupMember &member : viability.blocking) {
        // A braced list of pairs that each begin with a string makes nlohmann build an object, so
        // this appends one object and not an array of arrays.
        blocking.push_back({{"address", member.address}, {"driver", OrNull(member.driver)}});
    }
    const Interrupts &irq = device.interrupts;
    // Without a group both viability keys are null rather than false, since there is nothing to
    // judge. With one, "group_viable" is the state now and "group_viable_once_bound" the state
    // after a bind; they differ when only the device's own driver stands in the way.
    return {{"type", "pci"},
            {"address", device.address},
            {"vendor", Hex(device.vendor, 4)},
            {"device", Hex(device.device, 4)},
            {"subsystem_vendor", Hex(device.subsystemVendor, 4)},
            {"subsystem_device", Hex(device.subsystemDevice, 4)},
            {"vendor_name", OrNull(names.vendor)},
            {"device_name", OrNull(names.device)},
            {"class", Hex(device.classCode, 6)},
            {"class_name", OrNull(names.className)},
            {"bridge", device.bridge},
            {"host", device.host},
            {"boot_vga", device.bootVga},
            {"driver", OrNull(device.driver)},
            {"iommu_group", Optional(device.iommuGroup)},
            {"group_viable", viability.group ? nlohmann::json(ViableNow(device, viability))
                                             : nlohmann::json(nullptr)},
            {"group_viable_once_bound",
             viability.group ? nlohmann::json(viability.viable) : nlohmann::json(nullptr)},
            {"group_blocking", blocking},
            {"bars", bars},
            {"interrupts",
             {{"intx_pin", irq.pin ? nlohmann::json(PinName(*irq.pin)) : nlohmann::json(nullptr)},
              {"msi_vectors", Optional(irq.msiVectors)},
              {"msix_vectors", Optional(irq.msixVectors)}}},
            {"bank", BankJson(card, device.device)}};
}

// The same facts as DeviceJson on one line, the fields set apart by two spaces. It leaves out the
// list of blocking members and the subsystem IDs, which only the JSON carries.
std::string DeviceLine(const PciDevice &device, const PciNames &names,
                       const GroupViability &viability, const BankCard *card)
{
    std::string line = device.address + "  " + Hex4(device.vendor) + ":" + Hex4(device.device);
    if (const std::string name = FullName(names); !name.empty()) {
        line += " " + name;
    }
    line += "  [" + Hex6(device.classCode);
    if (!names.className.empty()) {
        line += " " + names.className;
    }
    line += "]  driver " + (device.driver.empty() ? std::string("none") : device.driver);
    if (viability.group) {
        // The order of the tests matters: ViableNow is false for a blocked group too, so asking it
        // first would promise "viable once bound to vfio-pci" for a group that another member
        // still blocks.
        line += "  group " + std::to_string(*viability.group) +
                (!viability.viable              ? " not viable"
                 : ViableNow(device, viability) ? " viable"
                                                : " viable once bound to vfio-pci");
    } else {
        line += "  no group";
    }
    line += "  " + BarsText(device.bars) + "  " + InterruptsText(device.interrupts);
    return line + BankText(card, device.device);
}

// The timeouts, nowayout and bootstatus become null when they could not be read. The bank entry is
// looked up by watchdog name in List, so no PCI device ID goes with it.
nlohmann::json WatchdogJson(const KernelWatchdog &watchdog, const BankCard *card)
{
    return {{"type", "watchdog"},
            {"node", watchdog.node},
            {"name", watchdog.name},
            {"identity", OrNull(watchdog.identity)},
            {"timeout", Optional(watchdog.timeout)},
            {"min_timeout", Optional(watchdog.minTimeout)},
            {"max_timeout", Optional(watchdog.maxTimeout)},
            {"nowayout",
             watchdog.nowayout ? nlohmann::json(*watchdog.nowayout) : nlohmann::json(nullptr)},
            {"state", OrNull(watchdog.state)},
            {"pci", OrNull(watchdog.parentPci)},
            {"bootstatus", BootStatusJson(watchdog.bootstatus)},
            {"bank", BankJson(card, std::nullopt)}};
}

// Gives the bare number, as the caller writes the unit once: a timeout of 30 with an unreadable
// minimum and a maximum of 2046 reads "timeout 30 s (? to 2046)".
std::string Seconds(const std::optional<uint32_t> &value)
{
    return value ? std::to_string(*value) : "?";
}

// For nowayout the outer test asks whether the value was read and the inner one what it is;
// dropping the outer test would dereference an empty optional.
std::string WatchdogLine(const KernelWatchdog &watchdog, const BankCard *card)
{
    std::string line =
        watchdog.node + "  " + (watchdog.identity.empty() ? "(no identity)" : watchdog.identity) +
        "  timeout " + Seconds(watchdog.timeout) + " s (" + Seconds(watchdog.minTimeout) + " to " +
        Seconds(watchdog.maxTimeout) + ")  nowayout " +
        (watchdog.nowayout ? (*watchdog.nowayout ? "yes" : "no") : "unknown") + "  " +
        (watchdog.state.empty() ? "state unknown" : watchdog.state);
    if (!watchdog.parentPci.empty()) {
        line += "  on " + watchdog.parentPci;
    }
    line += "  last restart: " + BootStatusText(watchdog.bootstatus);
    return line + BankText(card, std::nullopt);
}

// The bank whose cards are named beside their devices; a faulty one is told
// and the list goes on without it.
std::optional<Bank> BankToName(const ListOptions &options, nlohmann::json &note)
{
    // A path given with --bank wins and is not searched for; its place is then told as "--bank"
    // itself.
    std::string path = options.bank;
    std::string place = "--bank";
    if (path.empty()) {
        const auto found = FindBank();
        if (!found) {
            // The note is left null here, which List takes as the sign that there is no bank file
            // to speak of.
            return std::nullopt;
        }
        path = found->path;
        place = found->place;
    }
    std::string error;
    auto bank = ReadBank(path, error);
    // Set whether or not the read succeeded, so that List can name the file and the reason. The
    // error is null after a clean read.
    note = {{"type", "bank"}, {"path", path}, {"place", place}, {"error", OrNull(error)}};
    return bank;
}

// Gathers the inventory, the names and the bank first, then walks devices and watchdogs once. Text
// goes out line by line, while JSON collects in the document, so nothing but that document may
// reach the output in JSON mode.
Exit List(const ListOptions &options)
{
    const Inventory inventory = Inventory::Read();
    const HardwareNames hardwareNames;
    nlohmann::json bankNote;
    const std::optional<Bank> bank = BankToName(options, bankNote);

    const Iommu &iommu = inventory.iommu();
    // --json: one document, printed whole at the end.
    nlohmann::json document = {{"iommu",
                                {{"type", "iommu"},
                                 {"state", IommuStateName(iommu.state)},
                                 {"table", OrNull(iommu.table)},
                                 {"cause", OrNull(iommu.cause)},
                                 {"fix", OrNull(iommu.fix)}}},
                               {"bank", bankNote},
                               {"devices", nlohmann::json::array()},
                               {"watchdogs", nlohmann::json::array()}};
    if (!options.json) {
        std::cout << (iommu.state == Iommu::State::On ? "IOMMU on" : "IOMMU off: " + iommu.cause)
                  << "\n";
        if (!bankNote.is_null()) {
            std::cout << "bank file " << bankNote["path"].get<std::string>() << " ("
                      << bankNote["place"].get<std::string>() << ")";
            // The error is fetched as a string, which throws on null: this relies on ReadBank
            // giving a reason whenever it gives no bank.
            if (!bank) {
                std::cout << ": not read: " << bankNote["error"].get<std::string>();
            }
            std::cout << "\n";
        }
    }

    for (const PciDevice &device : inventory.devices()) {
        // Skipped before names and viability are worked out. A hidden bridge can still show up as
        // a blocking member of another device's group.
        if (!options.all && (device.bridge || device.host)) {
            continue;
        }
        const PciNames names =
            hardwareNames.Pci(device.vendor, device.device, device.subsystemVendor,
                              device.subsystemDevice, device.classCode);
        const GroupViability viability = inventory.Viability(device);
        const BankCard *card = bank ? CardOfPci(*bank, device.address) : nullptr;
        if (options.json) {
            document["devices"].push_back(DeviceJson(device, names, viability, card));
        } else {
            std::cout << DeviceLine(device, names, viability, card) << "\n";
        }
    }
    for (const KernelWatchdog &watchdog : inventory.watchdogs()) {
        // Watchdogs are matched by name ("watchdog0"), not by node, and are listed with or without
        // --all.
        const BankCard *card = bank ? CardOfWatchdog(*bank, watchdog.name) : nullptr;
        if (options.json) {
            document["watchdogs"].push_back(WatchdogJson(watchdog, card));
        } else {
            std::cout << WatchdogLine(watchdog, card) << "\n";
        }
    }
    if (options.json) {
        PrintJsonLine(document);
    }
    std::cout.flush();
    // A bank file that could not be read does not change the exit code; it is only told in the
    // output.
    return Exit::Ok;
}

} // namespace

// Nothing is listed here: the callback runs List when the parser meets the subcommand, and hands
// its result to the caller's exit, which must therefore outlive the parsing.
void AddListCommand(CLI::App &app, Exit &exit)
{
    // The parser keeps references to these fields and writes them after this function has
    // returned. The callback's copy of the shared pointer keeps them alive until then.
    auto options = std::make_shared<ListOptions>();
    CLI::App *list = app.add_subcommand(
        "list", "List the PCI devices that could be cards, and the kernel watchdogs");
    list->add_flag("--all", options->all,
                   "Also bridges and the host's own devices (memory controllers, interrupt "
                   "controllers, timers, IOMMUs, SMBus)");
    list->add_option("--bank", options->bank,
                     "The bank file whose cards are named (default: the one the library reads)");
    AddJsonFlag(*list, options->json);
    list->callback([options, &exit] { exit = List(*options); });
}

} // namespace keldrocards
