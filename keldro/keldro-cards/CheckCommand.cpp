// check: the bank file the library would read, read by the library, and then
// card by card what would stop it in the window for this user on this
// machine, with the fix. Opens no device and writes nothing.
#include "BankView.h"
#include "Command.h"
#include "InUse.h"
#include "Inventory.h"
#include "Text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keldrocards {
namespace {

struct CheckOptions
{
    // Empty means the bank that FindBank finds.
    std::string bank;
    bool json = false;
};

struct Problem
{
    std::string cause;
    // May be empty; the text output then leaves out the fix line and the JSON has null.
    std::string fix;
};

// Problems decide whether a card counts as working; notes are only shown and never change the
// result or the exit code.
struct Verdict
{
    std::vector<Problem> problems;
    std::vector<std::string> notes;
};

std::string UserName()
{
    const passwd *entry = getpwuid(getuid());
    // A user ID without a passwd entry, as is common in containers, is shown as its number.
    return entry != nullptr ? entry->pw_name : std::to_string(getuid());
}

bool InGroup(gid_t group)
{
    // The effective group need not be among those getgroups returns, so it is compared separately.
    if (getegid() == group) {
        return true;
    }
    // The first call, with size 0, only asks for the count, and the second fills the vector. If
    // either fails with -1, max turns that into 0 and the search covers nothing.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(count, 0), group) !=
           groups.begin() + std::max(count, 0);
}

// Whether this user may open a node for reading and writing; if not, why
// and what would do it.
std::optional<Problem> NodeAccess(const std::string &node)
{
    const std::string path = keldro::SystemFile(node);
    // access only asks about the rights. Opening the node would be no harmless test, as opening a
    // kernel watchdog starts its timer. It judges by the real user ID, the one UserName reports.
    if (access(path.c_str(), R_OK | W_OK) == 0) {
        return std::nullopt;
    }
    struct stat info
    {
    };
    if (stat(path.c_str(), &info) != 0) {
        return Problem{node + " does not exist",
                       "the device must be bound to its driver for the kernel to make it"};
    }
    Problem problem{node + " is not readable and writable by you (" + UserName() + ")", ""};
    const group *owner = getgrgid(info.st_gid);
    const std::string groupName = owner != nullptr ? owner->gr_name : "";
    // Both group bits are needed: mode 0660 passes, while 0640 leaves only 040 and fails, and then
    // membership of the group would not be enough.
    const bool groupMay = (info.st_mode & 060) == 060;
    if (groupName == "keldro" && groupMay) {
        problem.fix = InGroup(info.st_gid)
                          ? "you are in the keldro group, but this session is not: log in again"
                          : "join the keldro group, which may use it: sudo adduser " + UserName() +
                                " keldro, then log in again";
    } else {
        problem.fix = "the packaged udev rule gives it to the keldro group once the device is "
                      "bound (sudo udevadm trigger applies it now); join that group, or run as "
                      "root";
    }
    return problem;
}

bool LockedDown()
{
    const std::string mode =
        keldro::ReadSysfsLine(keldro::SystemFile("/sys/kernel/security/lockdown")).value_or("");
    // The kernel lists every mode and puts the active one in brackets, as in "none [integrity]
    // confidentiality", so the brackets must be part of the search. A file that cannot be read
    // counts as no lockdown.
    return mode.find("[integrity]") != std::string::npos ||
           mode.find("[confidentiality]") != std::string::npos;
}

const Bar *BarNumbered(const PciDevice &device, int index)
{
    // Searches by the BAR's own number and not by position in the vector, because numbers can be
    // missing: a 64-bit BAR takes up two. The pointer refers into device and lives no longer than
    // it does.
    for (const Bar &bar : device.bars) {
        if (bar.index == index) {
            return &bar;
        }
    }
    return nullptr;
}

const Bar *FirstIoBar(const PciDevice &device)
{
    for (const Bar &bar : device.bars) {
        if (bar.io) {
            return &bar;
        }
    }
    return nullptr;
}

// The BAR a region names, or the problem with it.
const Bar *RegionBar(const PciDevice &device, const keldro::BankRegion &region,
                     const std::string &key, Verdict &verdict)
{
    if (region.kind == keldro::BankRegion::Kind::FirstIo) {
        if (const Bar *bar = FirstIoBar(device)) {
            return bar;
        }
        std::string fix = "the card has " + BarsText(device.bars);
        // Without any BAR there is none to suggest, and front() on the empty list would be
        // undefined.
        if (!device.bars.empty()) {
            fix += ": name one of them, as " + key + " = \"bar" +
                   std::to_string(device.bars.front().index) + "\"";
        }
        verdict.problems.push_back(
            {key + " names \"io\", but the card has no I/O BAR", fix + " (" + key + ")"});
        // Null tells the caller that the problem is already recorded, so CheckOffset stays silent
        // and one wrong region is not reported again for its offsets.
        return nullptr;
    }
    if (const Bar *bar = BarNumbered(device, region.bar)) {
        return bar;
    }
    // A 64-bit BAR occupies its own number and the next. If BAR 2 is 64-bit, "bar3" names its
    // upper half, and the remedy is bar2. The test for more than 0 keeps BAR 0 from looking for a
    // predecessor.
    const Bar *below = region.bar > 0 ? BarNumbered(device, region.bar - 1) : nullptr;
    if (below != nullptr && below->is64) {
        verdict.problems.push_back({key + " names " + region.Text() +
                                        ", the upper half of 64-bit BAR " +
                                        std::to_string(below->index),
                                    "name bar" + std::to_string(below->index) + " instead"});
    } else {
        verdict.problems.push_back({key + " names " + region.Text() + ", which the card lacks",
                                    "the card has " + BarsText(device.bars)});
    }
    return nullptr;
}

void CheckOffset(const Bar *bar, const keldro::BankRegion &region, uint64_t end,
                 const std::string &what, Verdict &verdict)
{
    // end is one past the last byte, so an access ending exactly at the BAR's size passes. With a
    // size of 0x100, an end of 0x104 is reported as reaching 0x103. A null bar has had its problem
    // recorded by RegionBar.
    if (bar != nullptr && end > bar->size) {
        verdict.problems.push_back({what + " reaches " + Hex(end - 1, 1) + ", past the end of " +
                                        region.Text() + " (" + Size(bar->size) + ")",
                                    "use offsets within the region, or name a larger one"});
    }
}

void CheckRegions(const PciDevice &device, const keldro::BankPciCard &pci, KindOfDevice kind,
                  bool lockdownOnUio, Verdict &verdict)
{
    bool memoryUsed = false;
    // Every region goes through this helper, which looks up its BAR, records a problem if there is
    // none, and remembers whether any region lies in memory. The lockdown check at the end depends
    // on that, so it must come after the last use.
    const auto use = [&](const keldro::BankRegion &region, const std::string &key) -> const Bar * {
        // A region the bank leaves unset is no mistake and yields no problem.
        if (region.kind == keldro::BankRegion::Kind::None) {
            return nullptr;
        }
        const Bar *bar = RegionBar(device, region, key, verdict);
        memoryUsed = memoryUsed || (bar != nullptr && !bar->io);
        return bar;
    };
    use(pci.ports, "ports");
    for (std::size_t index = 0; index < pci.bars.size(); ++index) {
        use(pci.bars[index], "bars[" + std::to_string(index) + "]");
    }
    std::size_t step = 0;
    for (const keldro::BankAcknowledgeStep &ack : pci.acknowledge) {
        const std::string what = "acknowledge step " + std::to_string(++step);
        const Bar *bar = use(ack.region, what + "'s region");
        for (const auto &offset : {ack.read, ack.write}) {
            if (offset) {
                // Widened to 64 bits before adding, so an offset near the top of 32 bits cannot
                // wrap to a small end and slip past the check: 0xFFFFFFFC + 4 stays 0x100000000.
                CheckOffset(bar, ack.region, uint64_t{*offset} + ack.bytes,
                            what + " at " + Hex(*offset, 1), verdict);
            }
        }
    }
    if (kind.kind == CardKind::Cos) {
        const Bar *bar = use(pci.cosRegion, "cos_region");
        // Each COS group uses three ports, so a card with two groups has its first six entries
        // checked and further ones are ignored. The minimum also keeps the loop inside a list that
        // is shorter.
        const std::size_t used =
            std::min(pci.cosPorts.size(), 3 * static_cast<std::size_t>(kind.cosGroups));
        for (std::size_t index = 0; index < used; ++index) {
            const uint32_t offset = pci.cosPorts[index];
            // A memory BAR's port is read as its byte of the aligned word.
            const uint64_t end =
                bar != nullptr && !bar->io ? (uint64_t{offset} & ~uint64_t{3}) + 4 : offset + 1u;
            // Entry 5 ends at 8 in a memory BAR, because the word from 4 to 7 is read, and at 6 in
            // an I/O BAR, where one byte is read.
            CheckOffset(bar, pci.cosRegion, end, "cos_ports entry " + Hex(offset, 1), verdict);
        }
    }
    // I/O BARs do not count here. The problem is recorded once, however many regions lie in
    // memory.
    if (lockdownOnUio && memoryUsed) {
        verdict.problems.push_back(
            {"the kernel is in lockdown, which refuses uio_pci_generic a memory BAR",
             "bind the card to vfio-pci instead: sudo keldro-cards bind " + device.address});
    }
}

void CheckInterrupts(const PciDevice &device, const keldro::BankPciCard &pci, bool uio,
                     Verdict &verdict)
{
    // Each value in irq is optional, and the two ways of having nothing differ: an empty one could
    // not be read and gives a note, while a zero is known to be absent and gives a problem. Test
    // for emptiness before dereferencing.
    const Interrupts &irq = device.interrupts;
    const auto unknown = [&](const char *what) {
        verdict.notes.push_back(std::string("whether the card has ") + what +
                                " cannot be read by this user (config space past 64 bytes); "
                                "run as root to check it");
    };
    const auto lacks = [&](const std::string &what) {
        verdict.problems.push_back(
            {"interrupts = \"" + pci.interrupts + "\", but " + what,
             "set interrupts = \"auto\" (or what the card has: " + InterruptsText(irq) + ")"});
    };
    if (pci.interrupts == "intx") {
        if (!irq.pin) {
            unknown("an INTx pin");
        } else if (*irq.pin == 0) {
            lacks("the card has no INTx pin");
        }
    } else if (pci.interrupts == "msi" || pci.interrupts == "msix") {
        const bool msix = pci.interrupts == "msix";
        const auto &vectors = msix ? irq.msixVectors : irq.msiVectors;
        // Comes before the card's own vectors, since under uio_pci_generic the setting fails
        // whatever the card offers.
        if (uio) {
            lacks("uio_pci_generic gives INTx only (bind to vfio-pci for MSI and MSI-X)");
        } else if (!vectors) {
            unknown(msix ? "MSI-X" : "MSI");
        } else if (*vectors == 0) {
            lacks(std::string("the card has no ") + (msix ? "MSI-X" : "MSI"));
        }
    } else if (pci.interrupts == "auto" && irq.pin == 0 && irq.msiVectors == 0u &&
               irq.msixVectors == 0u) {
        // Comparing an optional with 0 is true only if it holds a zero, so this note appears only
        // when the pin and both vector counts were read and are all absent. A value that could not
        // be read keeps it away.
        verdict.notes.push_back("the card has no interrupt: its waits end only at AbortRequest");
    }
}

Verdict CheckPci(const BankCard &card, const Inventory &inventory)
{
    Verdict verdict;
    // Call this only for a card whose pci is set, as Check does; the optional is dereferenced
    // without a test.
    const keldro::BankPciCard &pci = *card.pci;
    const PciDevice *device = inventory.Find(pci.address);
    // The only early return: the later checks all need the device. After this point problems are
    // collected instead of stopping at the first, so the user sees them together.
    if (device == nullptr) {
        verdict.problems.push_back({"no PCI device at " + pci.address + " on this machine",
                                    "check the address with keldro-cards list"});
        return verdict;
    }
    const bool vfio = device->driver == "vfio-pci";
    const bool uio = device->driver == "uio_pci_generic";
    if (!vfio && !uio) {
        const std::string bound =
            device->driver.empty() ? "bound to no driver" : "bound to " + device->driver;
        // bind refuses a device the machine uses, so it is no fix for one.
        const std::vector<Use> uses = MachineUse::Read().Of(*device);
        // Each use becomes a problem of its own with its own remedy, and the bind command below is
        // then not suggested.
        for (const Use &use : uses) {
            verdict.problems.push_back(
                {bound + ", and this machine uses it: " + use.cause,
                 "keldro-cards bind refuses a device the machine uses: " + use.fix});
        }
        // Decides which driver the remedy names: vfio-pci needs a working IOMMU, so without one
        // the command gets --uio.
        const bool iommuOn = inventory.iommu().state == Iommu::State::On;
        if (uses.empty()) {
            verdict.problems.push_back(
                {bound, "sudo keldro-cards bind " + pci.address + (iommuOn ? "" : " --uio") +
                            (iommuOn ? " (vfio-pci)" : " (no IOMMU: uio_pci_generic)")});
        }
    }
    if (vfio) {
        const Iommu &iommu = inventory.iommu();
        if (iommu.state != Iommu::State::On) {
            verdict.problems.push_back({iommu.cause, iommu.fix});
        }
        const GroupViability viability = inventory.Viability(*device);
        // Viability concerns the whole group, because the kernel hands a group to VFIO only as a
        // unit. The members that stand in the way are listed with their drivers.
        if (viability.group && !viability.viable) {
            std::string members;
            for (const GroupMember &member : viability.blocking) {
                members += (members.empty() ? "" : ", ") + member.address + " (" +
                           (member.driver.empty() ? "no driver" : member.driver) + ")";
            }
            // bind --group refuses a group whose member the machine uses.
            const MachineUse use = MachineUse::Read();
            std::string used;
            for (const GroupMember &member : viability.blocking) {
                // A member the inventory does not hold is skipped here, though it is still named
                // among the blocking ones above.
                if (const PciDevice *mate = inventory.Find(member.address)) {
                    for (const Use &found : use.Of(*mate)) {
                        used += (used.empty() ? "" : "; ") + member.address + ": " + found.cause +
                                (found.fix.empty() ? "" : " (" + found.fix + ")");
                    }
                }
            }
            // The remedy depends on the text gathered above: if used is empty, binding the whole
            // group is suggested, otherwise the uses that would make that command refuse are
            // listed.
            verdict.problems.push_back(
                {"IOMMU group " + std::to_string(*viability.group) +
                     " is not viable: it also holds " + members,
                 used.empty() ? "sudo keldro-cards bind --group " + pci.address +
                                    ", or give those devices to vfio-pci, pci-stub or none"
                              : "keldro-cards bind --group refuses a group whose members the "
                                "machine uses: " +
                                    used + "; or choose a card in another slot"});
        }
        // Checked even when the group is not viable, since a lack of rights on the node is a
        // separate obstacle. Group 12 has the node /dev/vfio/12.
        if (viability.group) {
            if (auto problem = NodeAccess("/dev/vfio/" + std::to_string(*viability.group))) {
                verdict.problems.push_back(*problem);
            }
        }
    }
    if (uio) {
        // The node and the sysfs files the library opens under UIO.
        std::error_code error;
        // The error code keeps a missing uio folder from throwing: the loop then simply has no
        // entries. An entry named uio0 stands for /dev/uio0.
        for (const auto &entry :
             std::filesystem::directory_iterator(device->folder + "/uio", error)) {
            if (auto problem = NodeAccess("/dev/" + entry.path().filename().string())) {
                verdict.problems.push_back(*problem);
            }
        }
        if (access((device->folder + "/config").c_str(), R_OK | W_OK) != 0) {
            verdict.problems.push_back(
                {"the card's config file in sysfs is not readable and writable by you (" +
                     UserName() + ")",
                 "the packaged udev rule gives it to the keldro group: join it (sudo adduser " +
                     UserName() + " keldro, then log in again), or run as root"});
        }
    }
    // Runs for a card bound to another driver or to none as well, so mistakes in the bank file
    // show up before the card is bound. LockedDown is only read under UIO.
    CheckRegions(*device, pci, KindSeen(card, device->device), uio && LockedDown(), verdict);
    CheckInterrupts(*device, pci, uio, verdict);
    return verdict;
}

Verdict CheckWatchdog(const BankCard &card, const Inventory &inventory)
{
    Verdict verdict;
    const keldro::BankWatchdogCard &bank = *card.watchdog;
    const KernelWatchdog *watchdog = inventory.FindWatchdog(bank.node);
    // Without the watchdog there is no driver setting or node to examine, so this ends the check.
    if (watchdog == nullptr) {
        verdict.problems.push_back(
            {"no kernel watchdog " + bank.node + " on this machine",
             "load its driver (keldro-cards list shows the watchdogs there are)"});
        return verdict;
    }
    if (!bank.acceptRestart) {
        verdict.problems.push_back(
            {"no accept_restart: WDGStart is refused",
             "add accept_restart = true to the card, if you accept that the watchdog restarts "
             "the computer when it runs out"});
    }
    // An unreadable nowayout counts as set: value_or(true) demands accept_nowayout unless the
    // driver is known to lack it. The message then says which of the two cases applies.
    if (!bank.acceptNowayout && watchdog->nowayout.value_or(true)) {
        verdict.problems.push_back(
            {watchdog->nowayout ? "the driver has nowayout and the card no accept_nowayout: "
                                  "WDGStart is refused"
                                : "whether the driver has nowayout cannot be read, and the card "
                                  "has no accept_nowayout: WDGStart is refused",
             "add accept_nowayout = true, if you accept a watchdog that cannot be stopped once "
             "started"});
    }
    if (auto problem = NodeAccess(watchdog->node)) {
        verdict.problems.push_back(*problem);
    }
    return verdict;
}

std::string CardTitle(const BankCard &card, const Inventory &inventory)
{
    std::string title = "card " + std::to_string(card.index);
    if (!card.name.empty()) {
        title += " \"" + card.name + "\"";
    }
    // Stays empty for a card that is not PCI or whose device is not in this machine; KindSeen then
    // has only the bank's entry to go by.
    std::optional<uint16_t> pciDevice;
    if (card.pci) {
        if (const PciDevice *device = inventory.Find(card.pci->address)) {
            pciDevice = device->device;
        }
    }
    return title + " " + DeviceText(card) + " (" + KindName(KindSeen(card, pciDevice).kind) + ")";
}

nlohmann::json OrNull(const std::string &text)
{
    // Lets a reader of the JSON tell "nothing to say" by null, without comparing texts.
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// Returns Ok only if every card of the bank would work, which an empty bank also satisfies with 0
// of 0. A refused bank or a card with a problem gives Failed, while having no bank file at all
// throws CouldNotRun.
Exit Check(const CheckOptions &options)
{
    FoundBank found{options.bank, "argument"};
    if (options.bank.empty()) {
        const auto bank = FindBank();
        if (!bank) {
            throw CouldNotRun("no bank file: KELDRO_BANK and KELDRO_SIM_CONFIG are unset, and "
                              "neither $XDG_CONFIG_HOME/keldro/bank.toml (~/.config/keldro/"
                              "bank.toml) nor /etc/keldro/bank.toml exists; the window shows "
                              "the simulated cards",
                              "draft one: keldro-cards draft ADDRESS --append "
                              "~/.config/keldro/bank.toml");
        }
        found = *bank;
    }
    // Under sudo the bank found is root's, which the user's window never reads.
    const char *sudoUser = std::getenv("SUDO_USER");
    // sudo sets SUDO_USER to the name of the user who called it. The variable counts only together
    // with root rights, so one left over in an ordinary session does not trigger the note.
    const bool asSudo = geteuid() == 0 && sudoUser != nullptr && *sudoUser != '\0';
    std::string error;
    const std::optional<Bank> bank = ReadBank(found.path, error);
    if (options.json) {
        PrintJsonLine({{"type", "bank"},
                       {"path", found.path},
                       {"place", found.place},
                       {"error", OrNull(error)},
                       {"sudo_user", asSudo ? nlohmann::json(sudoUser) : nlohmann::json(nullptr)}});
    } else {
        std::cout << "bank file " << found.path << " (" << found.place << ")\n";
        if (asSudo) {
            std::cout << "note: run under sudo, this is root's bank file; the window " << sudoUser
                      << " runs reads " << sudoUser << "'s: run check without sudo for that\n";
        }
    }
    if (!bank) {
        // Only for the text output: the JSON has already given the error in its "bank" line.
        if (!options.json) {
            std::cout << "the library refuses the whole bank (the window shows no cards): " << error
                      << "\n";
        }
        std::cout.flush();
        return Exit::Failed;
    }

    // Read once, before the loop, so all cards are measured against the same list of devices and
    // watchdogs.
    const Inventory inventory = Inventory::Read();
    std::size_t working = 0;
    for (const BankCard &card : bank->cards) {
        Verdict verdict;
        if (card.pci) {
            verdict = CheckPci(card, inventory);
        } else if (card.watchdog) {
            verdict = CheckWatchdog(card, inventory);
        } else {
            verdict.notes.push_back("simulated: nothing of this machine to check");
        }
        const bool works = verdict.problems.empty();
        working += works ? 1 : 0;
        const std::string title = CardTitle(card, inventory);
        if (options.json) {
            // Made an array explicitly, because a default json value is null and a card without
            // problems would then show null instead of an empty list.
            nlohmann::json problems = nlohmann::json::array();
            for (const Problem &problem : verdict.problems) {
                problems.push_back({{"cause", problem.cause}, {"fix", OrNull(problem.fix)}});
            }
            std::optional<uint16_t> pciDevice;
            if (card.pci) {
                // The same lookup as in CardTitle, so the JSON "kind" agrees with the kind in the
                // text title.
                if (const PciDevice *device = inventory.Find(card.pci->address)) {
                    pciDevice = device->device;
                }
            }
            PrintJsonLine({{"type", "card"},
                           {"card", card.index},
                           {"line", card.line},
                           {"name", OrNull(card.name)},
                           {"device", DeviceText(card)},
                           {"kind", KindName(KindSeen(card, pciDevice).kind)},
                           {"works", works},
                           {"problems", problems},
                           {"notes", verdict.notes}});
            // Each card is one JSON line, and the text form below is skipped so that the two never
            // mix on stdout.
            continue;
        }
        std::cout << title << ": " << (works ? "would work" : "would not work") << "\n";
        for (const Problem &problem : verdict.problems) {
            std::cout << "  " << problem.cause << "\n";
            if (!problem.fix.empty()) {
                std::cout << "    fix: " << problem.fix << "\n";
            }
        }
        for (const std::string &note : verdict.notes) {
            std::cout << "  note: " << note << "\n";
        }
    }
    const std::size_t cards = bank->cards.size();
    if (options.json) {
        PrintJsonLine({{"type", "summary"}, {"cards", cards}, {"working", working}});
    } else {
        std::cout << cards << (cards == 1 ? " card: " : " cards: ") << working << " would work, "
                  << cards - working << " would not\n";
    }
    std::cout.flush();
    // The comparison covers every card, so a single one with a problem makes the command fail,
    // which lets a script rely on the exit code.
    return working == cards ? Exit::Ok : Exit::Failed;
}

} // namespace

void AddCheckCommand(CLI::App &app, Exit &exit)
{
    // The callback runs during parsing, after this function has returned, so the options live in a
    // shared pointer that the lambda holds too. exit is captured by reference and must outlive the
    // parsing of app.
    auto options = std::make_shared<CheckOptions>();
    CLI::App *check = app.add_subcommand(
        "check", "Say, card by card, what would stop a bank's cards in the window, and the fix");
    check->add_option("bank", options->bank,
                      "The bank file (default: the one the library reads: KELDRO_BANK, "
                      "KELDRO_SIM_CONFIG, ~/.config/keldro/bank.toml, /etc/keldro/bank.toml)");
    AddJsonFlag(*check, options->json);
    check->callback([options, &exit] { exit = Check(*options); });
}

} // namespace keldrocards
