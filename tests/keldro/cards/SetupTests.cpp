// keldro-cards list, draft and check on stand-in machines: what each says of
// IOMMUs on and off, groups, bridges, BARs and interrupts; every draft read
// back by the library and listed with the kind asked for; check's verdict
// card by card. The whole tool runs in this process, pointed at the
// stand-in tree through the system root.
#include "StandInMachine.h"
#include "ToolRun.h"
#include "support/FakeSystem.h"

#include <Command.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <keldro/Control.h>
#include <keldro/Inspect.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <support/TestSupport.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

using keldrotest::FakeSystem;
using keldrotest::Outcome;
using keldrotest::RunTool;
using keldrotest::StandInMachine;
using nlohmann::json;

namespace {

// The rows' bank texts and expected strings spell these addresses out as literals, so a change
// here has to be made in those strings too. The three ascend, which is the order
// listHidesBridgesAndHostDevices expects.
const QString kCard = "0000:00:04.0";
const QString kMate = "0000:00:05.0";
const QString kBridge = "0000:00:1e.0";

// list --json and check --json print one JSON document; its objects, the
// arrays' elements among them, in a list. Nothing when the output is not
// one document.
std::vector<json> JsonLines(const QString &text)
{
    // Each member of the top-level object is flattened by its shape: an array gives its elements,
    // a null gives nothing, and anything else goes in as it is. The member's own name is dropped,
    // so Entry finds objects by the "type" inside them.
    std::vector<json> entries;
    json document;
    try {
        document = json::parse(text.toStdString());
    } catch (const json::exception &) {
        // Empty output lands here as well, since an empty text is not valid JSON. Entry then finds
        // nothing and gives null, which the callers test for before they read members.
        return entries;
    }
    // nlohmann::json keeps an object's keys sorted, so the entries come in key order and not in
    // the order printed. The tests of check rely on this when they take lines.front() as the
    // bank's object.
    for (const auto &[key, value] : document.items()) {
        if (value.is_array()) {
            entries.insert(entries.end(), value.begin(), value.end());
        } else if (!value.is_null()) {
            entries.push_back(value);
        }
    }
    return entries;
}

// python3-jsonschema and json.tool on a command's whole output: "ok" when
// it is one document that the schema takes, else the fault.
QString SchemaFault(const QString &output)
{
    // The schema's path is passed as sys.argv[1] and the document goes in on standard input.
    // json.load reads to the end of the input and raises on anything after the first document, so
    // two documents in a row are a fault too.
    QProcess python;
    // Merging standard error into the output makes a Python traceback part of the returned text,
    // so a failing QCOMPARE against "ok" prints the reason.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start("/usr/bin/python3",
                 {"-c",
                  "import json, sys, jsonschema\n"
                  "jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))"
                  ".validate(json.load(sys.stdin))\nprint('ok')\n",
                  QStringLiteral(CARDS_SCHEMA)});
    python.write(output.toUtf8());
    // json.load waits for the end of input, so without closing the channel Python would never
    // answer and the wait below would run its full minute.
    python.closeWriteChannel();
    // The result is not looked at: if Python cannot start or does not finish, the text read back
    // is not "ok" and the caller's comparison fails.
    python.waitForFinished(60000);
    return QString::fromUtf8(python.readAll()).trimmed();
}

// The object of a type (and address or node) in list --json's output.
json Entry(const std::vector<json> &lines, const std::string &type, const std::string &key = {},
           const std::string &value = {})
{
    // The first match wins. With no key given, the type alone decides, which suits objects that
    // occur once, such as "iommu" or "summary". A missing member counts as empty text, but value()
    // throws when the member is there and is not a string, so the key must name a text member.
    for (const json &line : lines) {
        if (line.value("type", "") == type && (key.empty() || line.value(key, "") == value)) {
            return line;
        }
    }
    // This becomes a JSON null, so callers test is_null() before they index the result.
    return nullptr;
}

// One BAR as a row describes it. Rows fill it by position, as in {0, 0xC000, 0x20, true, false,
// false}, so adding or moving a field changes the meaning of every such list.
struct StandInBar
{
    // The line of sysfs's resource file this BAR goes on, from 0 to 6. Device() looks up those
    // seven numbers only, so a BAR with another index would leave no trace.
    int index = 0;
    uint64_t start = 0;
    // In bytes. Zero marks an empty slot, and Device() then writes a line of zeros whatever the
    // other fields hold.
    uint64_t size = 0;
    bool io = false;
    // A 64-bit BAR also takes up the next index. Rows leave that index out, so its line stays
    // zero, as the kernel shows it.
    bool is64 = false;
    bool prefetchable = false;
};

// What config space holds: the INTx pin and the MSI and MSI-X
// capabilities (their vector counts), cut to the size this user may read.
struct StandInConfig
{
    // As in PCI config space: 0 is no pin, 1 is INTA, 2 is INTB. Rows fill this struct by position
    // too: {1, 4, 0, 256} is pin A, four MSI vectors, no MSI-X and the whole 256 bytes.
    uint8_t pin = 1;
    uint32_t msi = 0;  // 0: no MSI capability
    uint32_t msix = 0; // 0: no MSI-X capability
    // How many bytes the config file holds. Linux shows a user without privileges the first 64
    // only, and both capabilities are built past that point, so 64 makes them unreadable.
    int readable = 256;
};

// A stand-in machine: PCI devices as sysfs shows them, IOMMU groups, ACPI
// tables, the kernel's command line and kernel watchdogs.
class Machine : public StandInMachine
{
public:
    // The default command line says nothing of an IOMMU, so a row that adds only an ACPI table
    // gets the answer for a kernel left at its default. Rows that need intel_iommu or amd_iommu
    // words write their own line.
    Machine() { Write("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=/dev/sda1 quiet\n"); }

    static QString Folder(const QString &address) { return "sys/bus/pci/devices/" + address + "/"; }

    // Adds a device with vendor 0x1234 and subsystem 1af4:1100, which the rows on IDs expect. A
    // device that no Bind() follows is listed under uio_pci_generic and has no IOMMU group, so
    // this call alone makes a UIO card.
    void Device(const QString &address, const std::vector<StandInBar> &bars,
                const StandInConfig &config = {}, uint32_t classCode = 0xff0000,
                uint16_t deviceId = 0x11e8)
    {
        system_.AddPci(address, 0x1234, deviceId, {});
        Write(Folder(address) + "class", "0x" + QByteArray::number(classCode, 16) + "\n");
        Write(Folder(address) + "subsystem_vendor", "0x1af4\n");
        Write(Folder(address) + "subsystem_device", "0x1100\n");
        QByteArray resource;
        // The position of a line is the BAR's number, so the gaps have to be written as lines of
        // zeros. Leaving one out would move the BARs after it down by one. If two BARs are given
        // the same index, the later one is used.
        for (int index = 0; index < 7; ++index) {
            StandInBar bar;
            for (const StandInBar &given : bars) {
                if (given.index == index) {
                    bar = given;
                }
            }
            // The kernel's resource flags: 0x100 marks I/O and 0x200 memory. A 64-bit prefetchable
            // memory BAR gives 0x40200 | 0x100000 | 0x2000 = 0x142200. For an I/O BAR the other
            // two booleans are ignored.
            const unsigned long long flags =
                bar.size == 0 ? 0
                : bar.io      ? 0x40101
                         : 0x40200 | (bar.is64 ? 0x100000 : 0) | (bar.prefetchable ? 0x2000 : 0);
            char line[80];
            // The second column is the last address, not the one after it: 0x100000 bytes at
            // 0xFE000000 end at 0xFE0FFFFF. An empty slot needs its own case, since 0 + 0 - 1
            // would wrap round to the highest address.
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                          static_cast<unsigned long long>(bar.start),
                          static_cast<unsigned long long>(bar.size ? bar.start + bar.size - 1 : 0),
                          flags);
            resource += line;
        }
        Write(Folder(address) + "resource", resource);
        Write(Folder(address) + "config", Config(config));
    }

    // Builds a small PCI config space with just the fields the tool's answers depend on: the
    // status bit, the capability pointer, the interrupt pin and the two capabilities. The bytes
    // not set stay zero.
    static QByteArray Config(const StandInConfig &config)
    {
        QByteArray bytes(256, '\0');
        // Offset 0x3D is the interrupt pin register. It lies within the first 64 bytes, so the pin
        // is still known when the capabilities are not.
        bytes[0x3D] = static_cast<char>(config.pin);
        // The offset of the capability built last, which the one built next points to. Zero ends
        // the list, so a capability that stands alone gets a zero pointer.
        uint8_t next = 0;
        // The list is built backwards: MSI-X at 0x50, MSI at 0x40.
        if (config.msix != 0) {
            // MSI-X stores the size of its table less one in the low bits of its control word.
            // Eight vectors become 7, and 2048, the most the field can hold, becomes 0x7FF, split
            // below into 0xFF and 0x07.
            const uint16_t control = static_cast<uint16_t>(config.msix - 1);
            // 0x11 is the PCI capability ID of MSI-X, and 0x05 below is that of MSI. The byte
            // after the ID is the offset of the next capability.
            bytes[0x50] = 0x11;
            bytes[0x51] = static_cast<char>(next);
            bytes[0x52] = static_cast<char>(control & 0xFF);
            bytes[0x53] = static_cast<char>(control >> 8);
            next = 0x50;
        }
        if (config.msi != 0) {
            // MSI stores its vector count as a power of two. For 4 vectors the loop stops at log2
            // = 2, and for 1 it does not run. A count that is no power of two is rounded up: 3
            // would be shown as 4.
            int log2 = 0;
            while ((1u << log2) < config.msi) {
                ++log2;
            }
            bytes[0x40] = 0x05;
            bytes[0x41] = static_cast<char>(next);
            // The exponent goes in bits 1 to 3 of the control word. Bit 0 is the enable bit and
            // stays clear, so 4 vectors give 2 << 1 = 0x04.
            bytes[0x42] = static_cast<char>(log2 << 1);
            next = 0x40;
        }
        // Both the status bit and the first pointer lie below offset 64. A reader cut to 64 bytes
        // can therefore tell that a card has no capabilities (0 vectors) from one whose
        // capabilities it cannot see (unknown).
        if (next != 0) {
            bytes[0x06] = 0x10; // a capability list
            bytes[0x34] = static_cast<char>(next);
        }
        // left() gives the whole array when asked for more than it holds, so a readable size of
        // 4096 still yields 256 bytes.
        return bytes.left(config.readable);
    }

    // An empty driver name leaves the device unbound, and list then gives its driver as null. Rows
    // call this after VfioCard() to take the card off vfio-pci again.
    void Bind(const QString &address, const QString &driver) { system_.Bind(address, driver); }
    void Group(const QString &address, int group) { system_.AddIommuGroup(address, group); }
    // The table's presence is what the rows turn on, so its content is only filler and no valid
    // ACPI table.
    void Table(const char *name) { Write(QString("sys/firmware/acpi/tables/") + name, "table"); }
    // Takes the place of the constructor's whole line, so a row has to give each word it wants
    // there.
    void CommandLine(const QByteArray &line) { Write("proc/cmdline", line + "\n"); }
    // An empty plain file stands for the group's character device. It lets a row have the node or
    // lack it, but nothing here could open it as VFIO.
    void VfioNode(int group) { Write("dev/vfio/" + QString::number(group), {}); }

    // A kernel watchdog whose sysfs attributes are the same in all rows but for its number,
    // nowayout and identity. listTextAndBankCard expects these very numbers, so they change
    // together with it.
    void Watchdog(int n, bool nowayout, const QByteArray &identity = "i6300ESB timer")
    {
        system_.AddWatchdog(n, "0x0");
        const QString folder = "sys/class/watchdog/watchdog" + QString::number(n) + "/";
        Write(folder + "identity", identity + "\n");
        Write(folder + "timeout", "30\n");
        Write(folder + "min_timeout", "1\n");
        Write(folder + "max_timeout", "2046\n");
        Write(folder + "nowayout", nowayout ? "1\n" : "0\n");
        Write(folder + "state", "inactive\n");
        // The kernel's flag for a restart the watchdog itself caused. list turns it into the words
        // "the last restart was this watchdog's".
        Write(folder + "bootstatus", "32\n"); // WDIOF_CARDRESET
    }

    // A working VFIO card: IOMMU on, the card alone in its group, bound to
    // vfio-pci, its group node there.
    void VfioCard(const QString &address, const std::vector<StandInBar> &bars,
                  const StandInConfig &config = {})
    {
        // The group is 7 throughout, as the expected texts say "group 7" and "/dev/vfio/7". Rows
        // that need a fault start from this working card and then spoil one thing: its driver, a
        // mate added to group 7, or the node.
        Device(address, bars, config);
        Bind(address, "vfio-pci");
        Group(address, 7);
        VfioNode(7);
    }

    // Writes the text as this machine's bank file and gives its path. The file is named bank.toml,
    // alone in its folder, which the tests of leftover files count on.
    QString Bank(const QByteArray &text) const { return system_.WriteBank(text); }
};

using Setup = std::function<void(Machine &)>;

// One 1 MiB memory BAR. As there is no I/O BAR, a bank card on it needs ports = "bar0"; left at
// "io", check finds a fault.
const std::vector<StandInBar> kMemoryBar{{0, 0xFE000000, 0x100000, false, false, false}};
// BAR 0 has 256 I/O ports and BAR 1 is 4 KiB of memory. A card on it works with the default ports,
// since those go through the I/O BAR.
const std::vector<StandInBar> kIoAndMemory{{0, 0xC000, 0x100, true, false, false},
                                           {1, 0xFE100000, 0x1000, false, false, false}};

// One card with neither a pci nor a watchdog key, so it is simulated and loads without any device
// on the machine. The append tests also use the text as the prefix the file must still begin with.
const QByteArray kSimBank = "[[card]]\nname = \"Sim\"\ndevice = 0x10\nbase = 0x300\n";

QByteArray ReadAll(const QString &path)
{
    // A file that cannot be opened reads as empty, the same as a file with nothing in it. The
    // callers compare with text they expect, so both cases fail there.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteNew(const QString &path, const QByteArray &text, mode_t mode)
{
    // A failed QVERIFY or QCOMPARE in a helper returns from the helper only. The failure is
    // recorded, but the caller goes on with what is there.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
    file.close();
    // The mode is set by chmod after writing, because the mode of a newly made file depends on the
    // umask the tests are run with, and the bank reader judges a file by its mode.
    QCOMPARE(chmod(QFile::encodeName(path).constData(), mode), 0);
}

struct stat StatusOf(const QString &path)
{
    // Starting from zeros means a path that cannot be looked at gives mode 0 and inode 0 instead
    // of stray values, so the comparisons fail in a plain way.
    struct stat status
    {
    };
    // lstat and not stat: a link is to be seen as a link, which the row on symbolic links needs to
    // prove it was not replaced by a file.
    lstat(QFile::encodeName(path).constData(), &status);
    return status;
}

// Every name in a folder, hidden ones too.
QStringList Names(const QString &folder)
{
    // Hidden names matter because a temporary or lock file left behind may start with a dot, and
    // System brings in links that lead nowhere. QDir sorts by name unless told otherwise, so the
    // result can be compared with an ordered list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// Whether /proc/locks shows process waiting for a lock on the inode.
bool WaitsForLock(pid_t process, ino_t inode)
{
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The spaces on both sides keep process 12 from matching 123. The inode is the last part of
    // major:minor:inode, so it is matched from its colon to the space after it.
    const QByteArray pid = " " + QByteArray::number(process) + " ";
    const QByteArray file = ":" + QByteArray::number(static_cast<qulonglong>(inode)) + " ";
    for (const QByteArray &line : locks.readAll().split('\n')) {
        // The kernel puts "->" on the lines of those waiting behind a lock. Without that test the
        // holder of a lock would match as well.
        if (line.contains("->") && line.contains(pid) && line.contains(file)) {
            return true;
        }
    }
    return false;
}

json Parse(const char *text)
{
    // Comparing parsed values rather than text makes the order of members and the spacing
    // irrelevant. A malformed literal throws.
    return json::parse(text);
}

} // namespace

// Arranges bank files on a machine; gives the path to name.
using Arrange = std::function<QString(Machine &)>;
// Checks the files once the command has run.
using Verify = std::function<void(Machine &, const QString &)>;

// QTest keeps the columns in QVariants, which need these types declared. The macro specialises a
// Qt template and so has to stand outside any namespace, though Setup itself is named in the
// unnamed one.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Arrange)
Q_DECLARE_METATYPE(Verify)

class SetupTests : public QObject
{
    Q_OBJECT

private slots:
    // QTest pairs a test with its rows by name: it calls the slot ending in _data first and then
    // runs the test once for each row. Renaming one of a pair without the other leaves the test
    // with no rows to fetch.
    void listShowsTheDevice_data();
    void listShowsTheDevice();
    void iommuCause_data();
    void iommuCause();
    void listTextAndBankCard();
    void listHidesBridgesAndHostDevices();
    void listSaysWhenTheGroupIsViable_data();
    void listSaysWhenTheGroupIsViable();
    void draftReadBackWithItsKind_data();
    void draftReadBackWithItsKind();
    void draftAppend();
    void draftAppendRefuses_data();
    void draftAppendRefuses();
    void draftAppendChangesTheFileItFinds_data();
    void draftAppendChangesTheFileItFinds();
    void draftAppendsAtOnceKeepEveryCard();
    void draftAppendUnderSudo_data();
    void draftAppendUnderSudo();
    void draftRefusesUnknownDevices();
    void check_data();
    void check();
    void checkNamesTheMachinesUse_data();
    void checkNamesTheMachinesUse();
    void checkFindsTheBankAsTheLibraryDoes();
    void checkABankItCannotRead_data();
    void checkABankItCannotRead();
    void usageErrors();
};

// Each row: a machine and what list --json says of one device (a subset of
// its object; JSON null where the device must not be listed).
void SetupTests::listShowsTheDevice_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");

    // The plain working case. The rows that follow differ from it in one respect, so it shows what
    // the tool says when nothing is wrong.
    QTest::newRow("viable group: the card alone under vfio-pci")
        << Setup([](Machine &m) { m.VfioCard(kCard, kMemoryBar); }) << kCard
        << R"({"driver":"vfio-pci","iommu_group":7,"group_viable":true,"group_blocking":[]})";
    // Three mates stand for the three harmless states: held by pci-stub, held by nobody, and a
    // bridge held by the port driver. The bridge has no BARs and no interrupt pin.
    QTest::newRow("group mates unbound, pci-stub or pcieport are viable") << Setup([](Machine &m) {
        m.VfioCard(kCard, kMemoryBar);
        m.Device(kMate, kMemoryBar);
        m.Bind(kMate, "pci-stub");
        m.Group(kMate, 7);
        m.Device("0000:00:06.0", kMemoryBar);
        m.Bind("0000:00:06.0", "");
        m.Group("0000:00:06.0", 7);
        m.Device(kBridge, {}, {0, 0, 0, 256}, 0x060400);
        m.Bind(kBridge, "pcieport");
        m.Group(kBridge, 7);
    }) << kCard << R"({"group_viable":true,"group_blocking":[]})";
    QTest::newRow("a group mate under another driver is not viable")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar);
               m.Device(kMate, kMemoryBar);
               m.Bind(kMate, "e1000e");
               m.Group(kMate, 7);
           })
        << kCard
        << R"({"group_viable":false,"group_blocking":[{"address":"0000:00:05.0","driver":"e1000e"}]})";
    // The counterpart of pcieport above: being a bridge does not excuse a device, its driver does.
    // The bridge must therefore appear among the blockers.
    QTest::newRow("a bridge under shpchp is not viable")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar);
               m.Device(kBridge, {}, {0, 0, 0, 256}, 0x060400);
               m.Bind(kBridge, "shpchp");
               m.Group(kBridge, 7);
           })
        << kCard
        << R"({"group_viable":false,"group_blocking":[{"address":"0000:00:1e.0","driver":"shpchp"}]})";
    // With no group there is nothing to call viable or not, so both members are null; false would
    // claim a group that does not exist.
    QTest::newRow("no IOMMU: no group")
        << Setup([](Machine &m) { m.Device(kCard, kMemoryBar); }) << kCard
        << R"({"driver":"uio_pci_generic","iommu_group":null,"group_viable":null})";
    // The BAR at index 2 is 64 bits wide and takes up index 3, whose line is zero and must not be
    // listed. Sizes are plain numbers in the JSON (0x4000 is 16384), while starts are hexadecimal
    // text, as they may be large.
    QTest::newRow("I/O and memory BARs, 64-bit and prefetchable") << Setup([](Machine &m) {
        m.Device(kCard, {{0, 0xC000, 0x20, true, false, false},
                         {2, 0x800000000, 0x4000, false, true, true},
                         {4, 0xFE000000, 0x100000, false, false, false}});
    }) << kCard << R"({"bars":[
              {"index":0,"kind":"io","start":"0xc000","size":32,"64bit":false,"prefetchable":false},
              {"index":2,"kind":"memory","start":"0x800000000","size":16384,"64bit":true,"prefetchable":true},
              {"index":4,"kind":"memory","start":"0xfe000000","size":1048576,"64bit":false,"prefetchable":false}]})";
    QTest::newRow("no interrupt pin, no capabilities") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar, {0, 0, 0, 256});
    }) << kCard << R"({"interrupts":{"intx_pin":"none","msi_vectors":0,"msix_vectors":0}})";
    QTest::newRow("MSI only") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar, {1, 4, 0, 256});
    }) << kCard << R"({"interrupts":{"intx_pin":"A","msi_vectors":4,"msix_vectors":0}})";
    // Also asks for more config space than is built, which changes nothing, and has pin 2, so it
    // covers a letter other than A.
    QTest::newRow("MSI-X only") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar, {2, 0, 8, 4096});
    }) << kCard << R"({"interrupts":{"intx_pin":"B","msi_vectors":0,"msix_vectors":8}})";
    // 2048 vectors fill all eleven bits of the size field. A reader that took only the low byte of
    // the control word would come to 256.
    QTest::newRow("both, in full config space") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar, {1, 1, 2048, 256});
    }) << kCard << R"({"interrupts":{"intx_pin":"A","msi_vectors":1,"msix_vectors":2048}})";
    // The status bit and the pointer to 0x40 can be read, but the capability itself starts at the
    // first byte that cannot. Null says unknown here, where 0 would say the card has none.
    QTest::newRow("capabilities past the 64 bytes a user may read are unknown")
        << Setup([](Machine &m) {
               m.Device(kCard, kMemoryBar, {1, 1, 4, 64});
           })
        << kCard << R"({"interrupts":{"intx_pin":"A","msi_vectors":null,"msix_vectors":null}})";
    // The clear status bit is enough to know the answer, so the counts are 0 and not null even
    // with the file cut short.
    QTest::newRow("no capability list is known even in 64 bytes") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar, {1, 0, 0, 64});
    }) << kCard << R"({"interrupts":{"intx_pin":"A","msi_vectors":0,"msix_vectors":0}})";
    // The file is removed after Device() has written it. Now the pin is unknown as well, which the
    // cut to 64 bytes did not cause.
    QTest::newRow("config space unreadable") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar);
        QFile::remove(m.system().Path(Machine::Folder(kCard) + "config"));
    }) << kCard << R"({"interrupts":{"intx_pin":null,"msi_vectors":null,"msix_vectors":null}})";
    QTest::newRow("boot VGA") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar, {}, 0x030000);
        m.Write(Machine::Folder(kCard) + "boot_vga", "1\n");
    }) << kCard << R"({"boot_vga":true,"class":"0x030000","bridge":false,"host":false})";
    QTest::newRow("IDs")
        << Setup([](Machine &m) { m.Device(kCard, kMemoryBar, {}, 0xff0000, 0x4a10); }) << kCard
        << R"({"vendor":"0x1234","device":"0x4a10","subsystem_vendor":"0x1af4","subsystem_device":"0x1100","class":"0xff0000"})";
    // The group as it is, and once bind has moved the device to vfio-pci.
    QTest::newRow("the device on another driver: viable once bound")
        << Setup([](Machine &m) {
               m.Device(kCard, kMemoryBar);
               m.Bind(kCard, "e1000e");
               m.Group(kCard, 7);
           })
        << kCard
        << R"({"driver":"e1000e","group_viable":false,"group_viable_once_bound":true,"group_blocking":[]})";
    // No driver at all already counts as viable, so the present answer and the one after binding
    // agree.
    QTest::newRow("the device unbound: viable now") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar);
        m.Bind(kCard, "");
        m.Group(kCard, 7);
    }) << kCard << R"({"driver":null,"group_viable":true,"group_viable_once_bound":true})";
    // Both devices are on e1000e, but only the mate is listed as blocking. Binding the card to
    // vfio-pci leaves the mate where it is, so neither answer is true.
    QTest::newRow("a mate on another driver: viable neither way")
        << Setup([](Machine &m) {
               m.Device(kCard, kMemoryBar);
               m.Bind(kCard, "e1000e");
               m.Group(kCard, 7);
               m.Device(kMate, kMemoryBar);
               m.Bind(kMate, "e1000e");
               m.Group(kMate, 7);
           })
        << kCard
        << R"({"group_viable":false,"group_viable_once_bound":false,"group_blocking":[{"address":"0000:00:05.0","driver":"e1000e"}]})";
}

// The text says what the JSON does: viable as the group is, viable once
// bind has moved the device to vfio-pci, or not viable either way.
void SetupTests::listSaysWhenTheGroupIsViable_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("mateDriver"); // empty: no group mate
    // The expected texts run on to the "  BAR0" that follows them. Without it, "group 7 viable"
    // would also match the line that says "viable once bound to vfio-pci".
    QTest::addColumn<QString>("said");
    QTest::newRow("on vfio-pci") << "vfio-pci"
                                 << ""
                                 << "group 7 viable  BAR0";
    QTest::newRow("unbound, a mate on pci-stub") << ""
                                                 << "pci-stub"
                                                 << "group 7 viable  BAR0";
    QTest::newRow("on e1000e") << "e1000e"
                               << ""
                               << "group 7 viable once bound to vfio-pci  BAR0";
    QTest::newRow("a mate on e1000e") << "vfio-pci"
                                      << "e1000e"
                                      << "group 7 not viable  BAR0";
}

void SetupTests::listSaysWhenTheGroupIsViable()
{
    QFETCH(QString, driver);
    QFETCH(QString, mateDriver);
    QFETCH(QString, said);
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    machine.Bind(kCard, driver);
    machine.Group(kCard, 7);
    // An empty mate driver means no mate here, while an empty driver for the card itself means
    // unbound. A row therefore cannot ask for an unbound mate.
    if (!mateDriver.isEmpty()) {
        machine.Device(kMate, kMemoryBar);
        machine.Bind(kMate, mateDriver);
        machine.Group(kMate, 7);
    }
    const Outcome outcome = RunTool({"list"});
    QCOMPARE(outcome.status, 0);
    // value(0) gives an empty string when no line names the card, so the check below fails with
    // its message instead of reading past the list's end.
    const QString card = outcome.out.split(u'\n').filter(kCard).value(0);
    QVERIFY2(card.contains(said), qPrintable(card));
}

void SetupTests::listShowsTheDevice()
{
    QFETCH(Setup, setup);
    QFETCH(QString, address);
    QFETCH(QString, expected);
    Machine machine;
    setup(machine);

    // With --all the device is listed whatever its class, so a row can give it a display's or a
    // bridge's class and still find it.
    const Outcome outcome = RunTool({"list", "--all", "--json"});
    QCOMPARE(outcome.status, 0);
    const json device = Entry(JsonLines(outcome.out), "pci", "address", address.toStdString());
    QVERIFY2(!device.is_null(), qPrintable(outcome.out));
    const json wanted = json::parse(expected.toStdString());
    // Only the members a row names are compared, so a row stays about one matter and a new member
    // in the output breaks none of them.
    for (const auto &[key, value] : wanted.items()) {
        // This has to come before the lookup below: device is const, and operator[] on a const
        // object with a missing key is undefined.
        QVERIFY2(device.contains(key), key.c_str());
        QVERIFY2(device[key] == value,
                 qPrintable(QString::fromStdString(key + ": " + device[key].dump() + " not " +
                                                   value.dump())));
    }
}

// What the IOMMU's state is said to be, and why.
void SetupTests::iommuCause_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("fix");

    QTest::newRow("on") << Setup([](Machine &m) { m.VfioCard(kCard, kMemoryBar); }) << "on"
                        << ""
                        << "";
    // An untouched machine has neither ACPI table, so the cause lies in the firmware and no kernel
    // option is offered as the fix.
    QTest::newRow("off in the firmware: no table") << Setup([](Machine &) {}) << "off_in_firmware"
                                                   << "no DMAR or IVRS ACPI table"
                                                   << "in the firmware setup";
    // The table proves the hardware and firmware side is there, and the command line has no IOMMU
    // word, so the kernel's default is to blame. The expected cause starts in the middle of a
    // parenthesis because only that part is matched.
    QTest::newRow("Intel, left off by the kernel")
        << Setup([](Machine &m) { m.Table("DMAR"); }) << "off_by_kernel"
        << "ACPI DMAR table), but the kernel left it off"
        << "add intel_iommu=on";
    // The fix has two halves for Intel: take the word out and put intel_iommu=on in. The AMD row
    // below expects only that amd_iommu=off be removed.
    QTest::newRow("Intel, turned off on the command line")
        << Setup([](Machine &m) {
               m.Table("DMAR");
               m.CommandLine("BOOT_IMAGE=/vmlinuz intel_iommu=off quiet");
           })
        << "off_by_kernel"
        << "(intel_iommu=off on its command line)"
        << "remove intel_iommu=off and add intel_iommu=on";
    QTest::newRow("AMD, turned off on the command line") << Setup([](Machine &m) {
        m.Table("IVRS");
        m.CommandLine("amd_iommu=off");
    }) << "off_by_kernel"
                                                         << "(amd_iommu=off on its command line)"
                                                         << "remove amd_iommu=off";
}

void SetupTests::iommuCause()
{
    QFETCH(Setup, setup);
    QFETCH(QString, state);
    QFETCH(QString, cause);
    QFETCH(QString, fix);
    Machine machine;
    setup(machine);

    const Outcome outcome = RunTool({"list", "--json"});
    QCOMPARE(outcome.status, 0);
    const json iommu = Entry(JsonLines(outcome.out), "iommu");
    QCOMPARE(QString::fromStdString(iommu["state"].get<std::string>()), state);
    // A row with an empty cause asks for an IOMMU that is on. Cause and fix must then be null, not
    // empty texts.
    if (cause.isEmpty()) {
        QVERIFY(iommu["cause"].is_null());
        QVERIFY(iommu["fix"].is_null());
    } else {
        QVERIFY2(QString::fromStdString(iommu["cause"].get<std::string>()).contains(cause),
                 iommu.dump().c_str());
        QVERIFY2(QString::fromStdString(iommu["fix"].get<std::string>()).contains(fix),
                 iommu.dump().c_str());
    }
    // The text's first line says the same.
    const QString first = RunTool({"list"}).out.section(u'\n', 0, 0);
    QVERIFY2(state == "on" ? first == "IOMMU on"
                           : first.startsWith("IOMMU off: ") && first.contains(cause),
             qPrintable(first));
}

void SetupTests::listTextAndBankCard()
{
    Machine machine;
    machine.VfioCard(kCard, {{0, 0xFE000000, 0x100000, false, true, true}}, {1, 1, 0, 256});
    machine.Watchdog(0, false);
    // A plain empty file takes the place of sysfs's link to the parent device, so it leads to no
    // PCI address and the JSON below expects "pci" to be null.
    machine.Write("sys/class/watchdog/watchdog0/device", {});
    // Card 0 is tied by its PCI address and has a name. Card 1 has none and names the watchdog
    // /dev/watchdog, which list must match to watchdog0. Cards are counted from 0 in the file's
    // order.
    const QString bank = machine.Bank("[[card]]\npci = \"0000:00:04.0\"\nname = \"Edu\"\n"
                                      "device = 0x4A20\nbase = 0x1000\nports = \"bar0\"\n"
                                      "[[card]]\nwatchdog = \"/dev/watchdog\"\nbase = 0x2A0\n");

    const Outcome outcome = RunTool({"list", "--bank", bank});
    QCOMPARE(outcome.status, 0);
    const QStringList text = outcome.out.split(u'\n', Qt::SkipEmptyParts);
    const QString card = text.filter(kCard).value(0);
    // Each part has to be on the card's own line, but their order is left open. The BAR of
    // 0x100000 bytes is to be shown as 1 MiB.
    for (const char *part :
         {"1234:11e8", "driver vfio-pci", "group 7 viable", "BAR0 memory 1 MiB 64-bit prefetchable",
          "INTx A, MSI 1, MSI-X none", "bank card 0 \"Edu\" (cos)"}) {
        QVERIFY2(card.contains(part), qPrintable(card + " lacks " + part));
    }
    const QString watchdog = text.filter("/dev/watchdog0").value(0);
    for (const char *part :
         {"i6300ESB timer", "timeout 30 s (1 to 2046)", "nowayout no", "inactive",
          "last restart: the last restart was this watchdog's", "bank card 1 (watchdog)"}) {
        QVERIFY2(watchdog.contains(part), qPrintable(watchdog + " lacks " + part));
    }

    const auto lines = JsonLines(RunTool({"list", "--json", "--bank", bank}).out);
    QVERIFY(Entry(lines, "pci", "address", kCard.toStdString())["bank"] ==
            Parse(R"({"card":0,"name":"Edu","kind":"cos"})"));
    // The whole object is compared, unlike in listShowsTheDevice, so a member added to the
    // watchdog's output has to be added here. The raw string is broken off and joined to an
    // ordinary one for the apostrophe; the pieces form one literal.
    QVERIFY(Entry(lines, "watchdog", "node", "/dev/watchdog0") ==
            Parse(R"({"type":"watchdog","node":"/dev/watchdog0","name":"watchdog0",
                      "identity":"i6300ESB timer","timeout":30,"min_timeout":1,
                      "max_timeout":2046,"nowayout":false,"state":"inactive","pci":null,
                      "bootstatus":{"flags":32,"words":["the last restart was this watchdog)"
                  "\u0027s\"]},"
                  R"("bank":{"card":1,"name":null,"kind":"watchdog"}})"));
    QCOMPARE(Entry(lines, "bank")["path"].get<std::string>(), bank.toStdString());

    // One document each, as the schema has them.
    for (const QStringList &arguments : {QStringList{"list", "--all", "--json", "--bank", bank},
                                         QStringList{"check", bank, "--json"}}) {
        const Outcome output = RunTool(arguments);
        QCOMPARE(SchemaFault(output.out), "ok");
    }
}

void SetupTests::listHidesBridgesAndHostDevices()
{
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    machine.Device(kBridge, {}, {0, 0, 0, 256}, 0x060400);
    // The bridges and the host's own devices are told by class, and their addresses play no part.
    // The SMBus controller and the last device share slot 1f and differ in class, and only the
    // latter is shown by default.
    machine.Device("0000:00:00.0", {}, {0, 0, 0, 256}, 0x060000); // host bridge
    machine.Device("0000:00:1f.3", kMemoryBar, {}, 0x0c0500);     // SMBus
    machine.Device("0000:00:1f.4", kMemoryBar, {}, 0x088000);     // a watchdog's class: shown

    // Gathers the addresses in the order printed, so the comparisons below check the sorting as
    // well as the choice.
    const auto shown = [](const Outcome &outcome) {
        QStringList addresses;
        for (const json &line : JsonLines(outcome.out)) {
            if (line["type"] == "pci") {
                addresses << QString::fromStdString(line["address"].get<std::string>());
            }
        }
        return addresses;
    };
    QCOMPARE(shown(RunTool({"list", "--json"})), QStringList({kCard, "0000:00:1f.4"}));
    // --all adds the three hidden devices in their places: the result runs by address and does not
    // put them at the end.
    QCOMPARE(shown(RunTool({"list", "--json", "--all"})),
             QStringList({"0000:00:00.0", kCard, kBridge, "0000:00:1f.3", "0000:00:1f.4"}));
}

// Each row: a device, the kind asked for, what the draft must hold and
// lack. Every draft is read back by the library, and list names the card
// with the kind asked for.
void SetupTests::draftReadBackWithItsKind_data()
{
    // An empty kind means the option is left out and the tool chooses. The parts in "holds" and
    // "lacks" are sought in the whole text, comments included.
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expectedKind");
    QTest::addColumn<QStringList>("holds");
    QTest::addColumn<QStringList>("lacks");

    // The card is on vfio-pci and has MSI, so nothing needs to quiet a shared line. Even a
    // commented acknowledge would fail this row, as "lacks" covers comments too.
    QTest::newRow("memory BAR with MSI: base, ports and bars from it, no acknowledge")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar, {1, 1, 0, 256});
           })
        << kCard << ""
        << "generic"
        << QStringList{"pci = \"0000:00:04.0\"", "base = 0x1000", "ports = \"bar0\"",
                       "bars = [\"bar0\", \"none\", \"none\"]", "interrupts = \"auto\""}
        << QStringList{"acknowledge"};
    // Ports reached through an I/O BAR need no base in the bank, so none may be written. Asking
    // for "cos" is also what brings in the cos_ports line and the device number 0x4A10.
    QTest::newRow("I/O BAR: no base, ports io, change of state")
        << Setup([](Machine &m) {
               m.Device(kCard, kIoAndMemory, {1, 0, 0, 256});
           })
        << kCard << "cos"
        << "cos"
        << QStringList{"ports = \"io\"", "bars = [\"bar0\", \"bar1\", \"none\"]",
                       "cos_ports = [0x00, 0x01, 0x02]", "device = 0x4A10"}
        << QStringList{"base ="};
    // The template is left as a comment, since the register to read differs from card to card and
    // cannot be learnt from sysfs.
    QTest::newRow("INTx only: the acknowledge template and why")
        << Setup([](Machine &m) {
               m.Device(kCard, kMemoryBar, {1, 0, 0, 256});
           })
        << kCard << ""
        << "generic"
        << QStringList{"# acknowledge = [ { region = \"bar0\"", "interrupts again at once"}
        << QStringList{};
    // The card has MSI, but it is not bound to vfio-pci, and uio_pci_generic passes on INTx only.
    // The driver in use and not the card's abilities decides whether the template is needed.
    QTest::newRow("MSI under uio_pci_generic still takes INTx")
        << Setup([](Machine &m) {
               m.Device(kCard, kMemoryBar, {1, 1, 0, 256});
           })
        << kCard << ""
        << "generic" << QStringList{"# acknowledge =", "under uio_pci_generic"} << QStringList{};
    QTest::newRow("no interrupt at all") << Setup([](Machine &m) {
        m.VfioCard(kCard, kMemoryBar, {0, 0, 0, 256});
    }) << kCard << ""
                                         << "generic" << QStringList{"interrupts = \"none\""}
                                         << QStringList{"acknowledge"};
    // The card's own device ID would make the drafted card a change-of-state one, as the second
    // row shows with 0x4A10. To be read back as generic, the draft must not carry that number.
    QTest::newRow("a device ID that is a change-of-state card's, asked generic")
        << Setup([](Machine &m) {
               m.Device(kCard, kMemoryBar, {1, 1, 0, 256}, 0xff0000, 0x4a10);
           })
        << kCard << "generic"
        << "generic" << QStringList{} << QStringList{"device = 0x4A10"};
    QTest::newRow("a PCI device drafted as a watchdog card")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar, {0, 0, 4, 256});
           })
        << kCard << "watchdog"
        << "watchdog" << QStringList{"device = 0x3F80"} << QStringList{};
    // The watchdog's nowayout is off, so accept_nowayout must not be mentioned even in a comment.
    // accept_restart stays commented, which leaves the choice to whoever edits the bank.
    QTest::newRow("kernel watchdog: accept_restart left commented with its warning")
        << Setup([](Machine &m) { m.Watchdog(0, false); }) << "/dev/watchdog0"
        << ""
        << "watchdog"
        << QStringList{"watchdog = \"/dev/watchdog0\"", "# accept_restart = true", "WARNING",
                       "base = 0x1000"}
        << QStringList{"accept_nowayout"};
    QTest::newRow("kernel watchdog with nowayout")
        << Setup([](Machine &m) { m.Watchdog(1, true); }) << "/dev/watchdog1"
        << ""
        << "watchdog" << QStringList{"# accept_nowayout = true", "its driver has nowayout"}
        << QStringList{};
    // Also covers the short name: /dev/watchdog stands for watchdog0.
    QTest::newRow("kernel watchdog shown as a generic card")
        << Setup([](Machine &m) { m.Watchdog(0, false); }) << "/dev/watchdog"
        << "generic"
        << "generic" << QStringList{"device = 0x1000"} << QStringList{};
}

void SetupTests::draftReadBackWithItsKind()
{
    QFETCH(Setup, setup);
    QFETCH(QString, target);
    QFETCH(QString, kind);
    QFETCH(QString, expectedKind);
    QFETCH(QStringList, holds);
    QFETCH(QStringList, lacks);
    Machine machine;
    setup(machine);

    QStringList arguments{"draft", target};
    if (!kind.isEmpty()) {
        arguments << "--kind" << kind;
    }
    const Outcome outcome = RunTool(arguments);
    QCOMPARE(outcome.status, 0);
    for (const QString &part : holds) {
        QVERIFY2(outcome.out.contains(part), qPrintable(outcome.out + "lacks " + part));
    }
    for (const QString &part : lacks) {
        QVERIFY2(!outcome.out.contains(part), qPrintable(outcome.out + "holds " + part));
    }

    // The library reads the draft as it stands.
    const QString bank = machine.Bank(outcome.out.toUtf8());
    std::string error;
    const auto setupRead = keldro::LoadBankFile(bank.toStdString(), error);
    QVERIFY2(setupRead, error.c_str());
    QCOMPARE(setupRead->cards.size(), std::size_t{1});

    // And list shows the card it describes with the kind asked for.
    const auto lines = JsonLines(RunTool({"list", "--all", "--json", "--bank", bank}).out);
    // For a watchdog, mid(5) strips "/dev/", so /dev/watchdog1 is looked up as watchdog1. The
    // plain /dev/watchdog has no entry under that name and is mapped to watchdog0.
    const json device =
        target.startsWith("/dev/")
            ? Entry(lines, "watchdog", "name",
                    target == "/dev/watchdog" ? "watchdog0" : target.mid(5).toStdString())
            : Entry(lines, "pci", "address", target.toStdString());
    // The second half matters as much as the first: a device may be listed and yet have no card
    // tied to it, and then the kind could not be read.
    QVERIFY2(!device.is_null() && !device["bank"].is_null(), qPrintable(outcome.out));
    QCOMPARE(QString::fromStdString(device["bank"]["kind"].get<std::string>()), expectedKind);
}

void SetupTests::draftAppend()
{
    Machine machine;
    machine.Device(kCard, kMemoryBar, {1, 1, 0, 256});
    // The mate has an I/O BAR, so its draft needs no base. Of the three cards appended, only the
    // first and the watchdog compete for a place.
    machine.Device(kMate, kIoAndMemory, {1, 1, 0, 256});
    machine.Watchdog(0, false);
    // A simulated card at 0x1000 and one at 0x1120: the first clear base of
    // 0x100 bytes is 0x1200.
    const QByteArray before =
        "# my bank\n[[card]]\nname = \"Sim\"\ndevice = 0x4A10\nbase = 0x1000\n"
        "[[card]]\nname = \"Sim 2\"\ndevice = 0x1234\nbase = 0x1120";
    const QString bank = machine.Bank(before);
    // 0640 passes the rule that group and others may not write, and it differs from the 0600 a new
    // file gets. A bank written anew with default rights would show up in the mode check below.
    chmod(QFile::encodeName(bank).constData(), 0640);

    const Outcome outcome = RunTool({"draft", kCard, kMate, "/dev/watchdog0", "--append", bank});
    QCOMPARE(outcome.status, 0);
    QVERIFY(outcome.err.contains("3 cards appended to " + bank));
    QFile file(bank);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray after = file.readAll();
    // The text before ends without a newline. The first one added closes that line and the second
    // leaves a blank one, without which the header would run on from "base = 0x1120".
    QVERIFY(after.startsWith(before + "\n\n[[card]]"));
    // 0x1000 is taken, and 0x1100 to 0x11FF would cover the card at 0x1120, so the next multiple
    // of 0x100 is used.
    QVERIFY2(after.contains("base = 0x1200"), after.constData());
    // The watchdog's 8 bytes go in the next clear place.
    QVERIFY2(after.contains("base = 0x1020"), after.constData());

    // The file keeps its mode and owner, and the library reads it all.
    struct stat info
    {
    };
    QCOMPARE(stat(QFile::encodeName(bank).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t{0640});
    QCOMPARE(info.st_uid, geteuid());
    std::string error;
    const auto read = keldro::LoadBankFile(bank.toStdString(), error);
    QVERIFY2(read, error.c_str());
    // Two cards were there and three were added.
    QCOMPARE(read->cards.size(), std::size_t{5});
    QCOMPARE(QDir(QFileInfo(bank).path()).entryList(QDir::Files), QStringList{"bank.toml"});

    // A new file, in a folder made for it, is the user's alone.
    const QString fresh = machine.system().Path("home/new/keldro/bank.toml");
    QCOMPARE(RunTool({"draft", kCard, "--append", fresh}).status, 0);
    QCOMPARE(stat(QFile::encodeName(fresh).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t{0600});
    QVERIFY(keldro::LoadBankFile(fresh.toStdString(), error));
}

// Each refusal names its cause, and leaves the file as it was.
void SetupTests::draftAppendRefuses_data()
{
    QTest::addColumn<QByteArray>("bank");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("cause");

    // The message has to give the card's number and the line of its header, so the user can find
    // it in a long file.
    QTest::newRow("the device is already listed")
        << QByteArray("[[card]]\npci = \"0000:00:04.0\"\nbase = 0x1000\n") << 0600
        << "0000:00:04.0 is already card 0 (line 1) of";
    // The domain is written with eight digits instead of four. The addresses are compared by
    // value, since comparing text would let the same device in twice.
    QTest::newRow("listed in another spelling")
        << QByteArray("[[card]]\npci = \"00000000:00:04.0\"\nbase = 0x1000\n") << 0600
        << "is already card 0";
    // An append to a bank that does not load is turned down for the bank's own fault; adding a
    // card would leave it as unreadable as before.
    QTest::newRow("a faulty bank")
        << QByteArray("[[card]]\nbase = \"x\"\n") << 0600 << "'base' must be";
    QTest::newRow("a file others may change, which the library would refuse")
        << QByteArray("[[card]]\nname = \"Sim\"\ndevice = 0x10\nbase = 0x300\n") << 0666
        << "writable by group or others";
}

void SetupTests::draftAppendRefuses()
{
    QFETCH(QByteArray, bank);
    QFETCH(int, mode);
    QFETCH(QString, cause);
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    const QString path = machine.Bank(bank);
    // Bank() decides the mode of the file it writes, so the row's mode is set afterwards, before
    // the tool sees the file.
    chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));

    const Outcome outcome = RunTool({"draft", kCard, "--append", path});
    QCOMPARE(outcome.status, 2);
    QVERIFY2(outcome.err.contains(cause), qPrintable(outcome.err));
    QVERIFY(outcome.err.contains("fix: "));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bytes are compared, not only the cards, so a refused append may not even tidy the file's
    // end.
    QCOMPARE(file.readAll(), bank);
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files), QStringList{"bank.toml"});
}

// Each row: bank files arranged, the path draft --append is given, how it
// ends and what it says, and the files after.
void SetupTests::draftAppendChangesTheFileItFinds_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::addColumn<Verify>("verify");

    QTest::newRow("a link to a bank in another folder: the bank is changed, the link stays")
        << Arrange([](Machine &m) {
               // Writing a bank and removing it again is how this row learns which folder the
               // machine keeps its bank in. The link then takes the file's name there.
               const QString home = QFileInfo(m.Bank(kSimBank)).path();
               QFile::remove(home + "/bank.toml");
               QDir().mkpath(m.system().Path("lab"));
               // The mode is set outright because mkpath follows the umask, and a folder that
               // others may write to could change the outcome.
               chmod(QFile::encodeName(m.system().Path("lab")).constData(), 0700);
               WriteNew(m.system().Path("lab/bank.toml"), kSimBank, 0600);
               const bool linked = symlink("../lab/bank.toml",
                                           QFile::encodeName(home + "/bank.toml").constData()) == 0;
               // An empty path tells the test that the arrangement failed, and it stops before it
               // runs the tool.
               return linked ? home + "/bank.toml" : QString();
           })
        << 0 << "1 card appended to" << Verify([](Machine &m, const QString &link) {
               // These checks run in a lambda, so a failed one leaves the lambda only. The test is
               // still marked as failed.
               QVERIFY(S_ISLNK(StatusOf(link).st_mode));
               QCOMPARE(QFileInfo(link).symLinkTarget(), m.system().Path("lab/bank.toml"));
               const QByteArray after = ReadAll(m.system().Path("lab/bank.toml"));
               QVERIFY2(after.startsWith(kSimBank) && after.contains("pci = \"0000:00:04.0\""),
                        after.constData());
               QCOMPARE(StatusOf(m.system().Path("lab/bank.toml")).st_mode & 07777, mode_t{0600});
               // Both folders are looked at, hidden names included, because a temporary file might
               // have been made beside the link or beside its target.
               QCOMPARE(Names(QFileInfo(link).path()), QStringList{"bank.toml"});
               QCOMPARE(Names(m.system().Path("lab")), QStringList{"bank.toml"});
           });
    // Nothing exists beforehand. The path is the system's bank, so the modes differ from the 0600
    // file that draftAppend expects in a folder of the user's own.
    QTest::newRow("a new system bank is for every user: 0644 in folders they can search")
        << Arrange([](Machine &m) { return m.system().Path("etc/keldro/bank.toml"); }) << 0
        << "1 card appended to" << Verify([](Machine &m, const QString &bank) {
               QCOMPARE(StatusOf(bank).st_mode & 07777, mode_t{0644});
               QCOMPARE(StatusOf(m.system().Path("etc/keldro")).st_mode & 07777, mode_t{0755});
               QCOMPARE(StatusOf(m.system().Path("etc")).st_mode & 07777, mode_t{0755});
           });
    QTest::newRow("a bank of two hard links is refused, both names kept")
        << Arrange([](Machine &m) {
               const QString bank = m.Bank(kSimBank);
               const bool linked =
                   link(QFile::encodeName(bank).constData(),
                        QFile::encodeName(QFileInfo(bank).path() + "/other.toml").constData()) == 0;
               return linked ? bank : QString();
           })
        << 2 << "has 2 hard links" << Verify([](Machine &, const QString &bank) {
               const QString other = QFileInfo(bank).path() + "/other.toml";
               // Equal inodes prove that both names still lead to one file. Had one of them been
               // replaced, the other would have stayed on the old content.
               QCOMPARE(StatusOf(bank).st_ino, StatusOf(other).st_ino);
               QCOMPARE(ReadAll(bank), kSimBank);
               QCOMPARE(Names(QFileInfo(bank).path()), (QStringList{"bank.toml", "other.toml"}));
           });
}

void SetupTests::draftAppendChangesTheFileItFinds()
{
    QFETCH(Arrange, arrange);
    QFETCH(int, status);
    QFETCH(QString, says);
    QFETCH(Verify, verify);
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    const QString path = arrange(machine);
    QVERIFY(!path.isEmpty());

    const Outcome outcome = RunTool({"draft", kCard, "--append", path});
    QVERIFY2(outcome.status == status, qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(says), qPrintable(outcome.err));
    if (status != 0) {
        QVERIFY2(outcome.err.contains("fix: "), qPrintable(outcome.err));
    }
    verify(machine, path);
}

// Two appends that start while the bank is locked both wait, and each adds
// its card: neither replaces the bank with one that lacks the other's.
void SetupTests::draftAppendsAtOnceKeepEveryCard()
{
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    machine.Device(kMate, kMemoryBar);
    const QString bank = machine.Bank(kSimBank);
    // flock works on a descriptor opened for reading too. The test holds the lock itself, so that
    // it decides when the appends may go on.
    const int held = open(QFile::encodeName(bank).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    QCOMPARE(flock(held, LOCK_EX), 0);
    // Taken before an append can put another file in the bank's place, because the waiters show up
    // in /proc/locks under the inode they opened.
    const ino_t inode = StatusOf(bank).st_ino;

    std::vector<pid_t> children;
    // A failed check returns early, and this then ends the children that still wait and releases
    // the lock. When all goes well, children has been emptied by then and only the descriptor is
    // closed.
    const auto reap = qScopeGuard([&] {
        for (const pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(held);
    });
    const auto start = [&](const QString &device) {
        const pid_t child = fork();
        if (child == 0) {
            // A flock belongs to the open file, which parent and child share after fork. Closing
            // the child's copy leaves the parent's as the only one that keeps the lock alive.
            close(held);
            // _exit ends the child here, with the tool's status as its own. An ordinary return
            // would go on with the remaining tests in a second process, and exit() would run the
            // parent's exit handlers.
            _exit(RunTool({"draft", device, "--append", bank}).status);
        }
        children.push_back(child);
        return child;
    };
    const auto waitsForLock = [&](pid_t child) {
        // Polls every 5 ms for at most 20 s. Seeing the child in the kernel's list proves that it
        // waits, which a fixed delay could not.
        for (QDeadlineTimer deadline(20000); !deadline.hasExpired();) {
            if (WaitsForLock(child, inode)) {
                return true;
            }
            QThread::msleep(5);
        }
        return false;
    };
    // The second append starts only once the first is seen waiting, and the lock is released only
    // when both are. So neither can have finished before the other began.
    QVERIFY2(waitsForLock(start(kCard)), "the first append did not wait for the lock");
    QVERIFY2(waitsForLock(start(kMate)), "the second append did not wait for the lock");
    QCOMPARE(flock(held, LOCK_UN), 0);

    // The list is emptied before the first wait, so the guard cannot send a signal to a process
    // number that has been waited for and may since belong to another process.
    for (const pid_t child : std::exchange(children, {})) {
        int status = -1;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
    const QByteArray after = ReadAll(bank);
    QVERIFY2(after.startsWith(kSimBank), after.constData());
    QVERIFY2(after.contains("pci = \"0000:00:04.0\"") && after.contains("pci = \"0000:00:05.0\""),
             after.constData());
    std::string error;
    const auto read = keldro::LoadBankFile(bank.toStdString(), error);
    QVERIFY2(read, error.c_str());
    // One card was there and two were added. A waiter that went on with the text it read before it
    // got the lock would have written back a bank with only two.
    QCOMPARE(read->cards.size(), std::size_t{3});
    QCOMPARE(Names(QFileInfo(bank).path()), QStringList{"bank.toml"});
}

// sudo draft --append into a user's folder: by that user's rules, and the
// folders and file made are that user's. SUDO_UID counts only for the owner
// of the nearest folder that exists. Run as a user, there is no sudo: the
// user is the one SUDO_UID names.
void SetupTests::draftAppendUnderSudo_data()
{
    QTest::addColumn<QString>("bank");   // relative to the user's home
    QTest::addColumn<bool>("existing");  // the bank is there, the user's
    QTest::addColumn<bool>("ownerSudo"); // SUDO_UID is the home's owner
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("a new bank in the user's configuration folder")
        << ".config/keldro/bank.toml" << false << true << 0 << "1 card appended";
    QTest::newRow("the user's bank") << "bank.toml" << true << true << 0 << "1 card appended";
    QTest::newRow("SUDO_UID not the folder's owner: root's rules, nothing made")
        << ".config/keldro/bank.toml" << false << false << 2 << "owned by another user";
}

void SetupTests::draftAppendUnderSudo()
{
    QFETCH(QString, bank);
    QFETCH(bool, existing);
    QFETCH(bool, ownerSudo);
    QFETCH(int, status);
    QFETCH(QString, says);
    const bool root = geteuid() == 0;
    // Without root the SUDO_UID of another user has no effect to test, so the row on a foreign
    // owner is skipped rather than passed.
    if (!root && !ownerSudo) {
        QSKIP("without sudo no SUDO_UID counts: only root can act for another user");
    }
    // Files can be given to a number that has no account, so as root any user ID other than 0 will
    // do. Run as a user, the test takes that user's own IDs and needs no chown.
    const uid_t user = root ? 4242 : geteuid();
    const gid_t group = root ? 4242 : getegid();
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    const QString home = machine.system().Path("users/alice");
    QVERIFY(QDir().mkpath(home));
    // The whole way down from the root has to be searchable by the other user, whatever the umask
    // or the temporary folder's own mode would have left.
    for (const QString &folder :
         {machine.system().Path(""), machine.system().Path("users"), home}) {
        QCOMPARE(chmod(QFile::encodeName(folder).constData(), 0755), 0);
    }
    if (root) {
        // Only the home changes hands; the folders above it stay root's. For a bank in .config,
        // which does not exist yet, the home is the nearest folder there is, so its owner is the
        // one compared with SUDO_UID.
        QCOMPARE(chown(QFile::encodeName(home).constData(), user, group), 0);
    }
    const QString path = home + "/" + bank;
    if (existing) {
        WriteNew(path, kSimBank, 0600);
        if (root) {
            QCOMPARE(chown(QFile::encodeName(path).constData(), user, group), 0);
        }
    }
    // Adding one gives a number that is not the home's owner. The variables are taken away right
    // after the run, since later tests run in this same process and would act on them.
    qputenv("SUDO_UID", QByteArray::number(ownerSudo ? user : user + 1));
    qputenv("SUDO_GID", QByteArray::number(group));
    const Outcome outcome = RunTool({"draft", kCard, "--append", path});
    qunsetenv("SUDO_UID");
    qunsetenv("SUDO_GID");
    // The tool runs inside the test's process, so a change of effective user made for the append
    // has to be undone by the time it returns.
    QCOMPARE(geteuid(), root ? uid_t{0} : user);

    QVERIFY2(outcome.status == status, qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(says), qPrintable(outcome.err));
    if (status != 0) {
        // The names include hidden ones, so a .config folder made before the refusal would be
        // found here.
        QCOMPARE(Names(home), QStringList{});
        return;
    }
    // Everything on the way that was made, and the file, are the user's.
    QString made = home;
    // Walks down from the home one part at a time: for .config/keldro/bank.toml it checks .config,
    // then keldro, then the file. The last step is the one where the path built up equals the
    // bank's.
    for (const QString &part : bank.split('/')) {
        made += "/" + part;
        const struct stat info = StatusOf(made);
        QCOMPARE(info.st_uid, user);
        const bool file = made == path;
        // What is made under sudo must be as private as if the user had made it: 0600 for the file
        // and 0700 for the folders leading to it.
        QCOMPARE(info.st_mode & 07777, mode_t{file ? 0600u : 0700u});
    }
    const QByteArray after = ReadAll(path);
    QVERIFY2(after.contains("pci = \"0000:00:04.0\"") && after.startsWith(existing ? kSimBank : ""),
             after.constData());
}

void SetupTests::draftRefusesUnknownDevices()
{
    Machine machine;
    machine.Device(kCard, kMemoryBar);
    // In order: an address with no device, an address without its function number, a watchdog that
    // is not there, the same device named twice, and a kind that does not exist.
    for (const QStringList &arguments :
         {QStringList{"draft", "0000:00:09.0"}, QStringList{"draft", "0000:00:04"},
          QStringList{"draft", "/dev/watchdog3"}, QStringList{"draft", kCard, "0000:00:04.0"},
          QStringList{"draft", kCard, "--kind", "fancy"}}) {
        const Outcome outcome = RunTool(arguments);
        QVERIFY2(outcome.status == 2, qPrintable(arguments.join(' ')));
        // Nothing may reach standard output, or a redirected draft would leave part of a bank
        // behind a failed command.
        QVERIFY(outcome.out.isEmpty());
    }
}

// Each row: a machine, a bank file, check's exit status and what it says
// of the first card (a problem's cause or fix; empty: it would work).
void SetupTests::check_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QByteArray>("bank");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("says");

    // Rows add keys to the end of this text. That works because a TOML key belongs to the last
    // header before it, which is the one [[card]] here.
    const QByteArray edu = "[[card]]\npci = \"0000:00:04.0\"\nbase = 0x1000\nports = \"bar0\"\n";
    const Setup vfioCard = [](Machine &m) { m.VfioCard(kCard, kMemoryBar, {1, 1, 0, 256}); };
    QTest::newRow("a working VFIO card") << vfioCard << edu << 0 << QStringList{"would work"};
    // There is no ports key, so the ports are taken from the card's I/O BAR, and bar1 is named as
    // a region. Neither asks for anything uio_pci_generic lacks.
    QTest::newRow("a working UIO card")
        << Setup([](Machine &m) { m.Device(kCard, kIoAndMemory); })
        << QByteArray("[[card]]\npci = \"0000:00:04.0\"\nbars = [\"bar1\", \"none\", \"none\"]\n")
        << 0 << QStringList{"would work"};
    QTest::newRow("absent") << Setup([](Machine &) {}) << edu << 1
                            << QStringList{"no PCI device at 0000:00:04.0", "keldro-cards list"};
    // The group is there, so the IOMMU is on and the fix names vfio-pci. The next row has no
    // group, and its fix has to offer --uio instead.
    QTest::newRow("unbound, IOMMU on")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar);
               m.Bind(kCard, "");
           })
        << edu << 1
        << QStringList{"bound to no driver", "fix: sudo keldro-cards bind 0000:00:04.0 (vfio-pci)"};
    QTest::newRow("another driver, no IOMMU") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar);
        m.Bind(kCard, "e1000e");
    }) << edu << 1 << QStringList{"bound to e1000e", "bind 0000:00:04.0 --uio"};
    QTest::newRow("a group that is not viable")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar);
               m.Device(kMate, kMemoryBar);
               m.Bind(kMate, "e1000e");
               m.Group(kMate, 7);
           })
        << edu << 1
        << QStringList{"IOMMU group 7 is not viable: it also holds 0000:00:05.0 (e1000e)",
                       "bind --group 0000:00:04.0"};
    // Driver and group are in order and only the node is gone, so the message has to name the file
    // and not send the user to bind again.
    QTest::newRow("the group's node is missing") << Setup([](Machine &m) {
        m.VfioCard(kCard, kMemoryBar);
        QFile::remove(m.system().Path("dev/vfio/7"));
    }) << edu << 1 << QStringList{"/dev/vfio/7 does not exist"};
    QTest::newRow("a region the card lacks")
        << vfioCard << QByteArray(edu + "bars = [\"bar0\", \"bar3\", \"none\"]\n") << 1
        << QStringList{"bars[1] names bar3, which the card lacks"};
    // The 64-bit BAR 0 takes up the slot of BAR 1 as well. The number bar1 is thus not simply
    // missing, and the fix can say which name was meant.
    QTest::newRow("the upper half of a 64-bit BAR")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, {{0, 0x800000000, 0x1000, false, true, false}});
           })
        << QByteArray("[[card]]\npci = \"0000:00:04.0\"\nbase = 0x1000\nports = \"bar1\"\n") << 1
        << QStringList{"ports names bar1, the upper half of 64-bit BAR 0", "name bar0"};
    // Leaving out ports means "io", as the message shows, and this card has memory BARs only.
    QTest::newRow("io on a card of memory BARs only")
        << vfioCard << QByteArray("[[card]]\npci = \"0000:00:04.0\"\nbase = 0x1000\n") << 1
        << QStringList{"ports names \"io\", but the card has no I/O BAR", "ports = \"bar0\""};
    // The region holds 0x100 bytes, so its last offset is 0xFF. A write 32 bits wide at 0xFE
    // covers 0xFE to 0x101. The read at 0x24 fits, so the write alone must be blamed.
    QTest::newRow("an acknowledge step past the region's end")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, {{0, 0xFE000000, 0x100, false, false, false}});
           })
        << QByteArray(edu + "acknowledge = [ { region = \"bar0\", read = 0x24, write = 0xFE, "
                            "width = 32 } ]\n")
        << 1
        << QStringList{"acknowledge step 1 at 0xfe reaches 0x101, past the end of bar0 (256 B)"};
    // The number reached, 0x103, fits a read of the four aligned bytes that hold the port: 0x101
    // lies in 0x100 to 0x103, past the last offset 0xFF. In the next row 0xFF lies in 0xFC to 0xFF
    // and passes.
    QTest::newRow("cos_ports past the region's end, read as words")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, {{0, 0xFE000000, 0x100, false, false, false}});
           })
        << QByteArray(edu + "device = 0x4A10\ncos_ports = [0x10, 0x11, 0x101]\n") << 1
        << QStringList{"cos_ports entry 0x101 reaches 0x103"};
    QTest::newRow("cos_ports within the region's end") << Setup([](Machine &m) {
        m.VfioCard(kCard, {{0, 0xFE000000, 0x100, false, false, false}});
    }) << QByteArray(edu + "device = 0x4A10\ncos_ports = [0x10, 0x11, 0xFF]\n")
                                                       << 0 << QStringList{"would work"};
    // The offset 0x1FC is well past the region's 0x100 bytes, but without a change-of-state device
    // number the list has no effect and must raise no fault.
    QTest::newRow("cos_ports of a generic card are not read") << Setup([](Machine &m) {
        m.VfioCard(kCard, {{0, 0xFE000000, 0x100, false, false, false}});
    }) << QByteArray(edu + "cos_ports = [0x10, 0x11, 0x1FC]\n")
                                                              << 0 << QStringList{"would work"};
    // The card does have MSI, so the fault lies with the driver it is bound to. The row after next
    // shows the opposite case, a capable driver and a card without the pin asked for.
    QTest::newRow("MSI under uio_pci_generic") << Setup([](Machine &m) {
        m.Device(kCard, kIoAndMemory, {1, 1, 0, 256});
    }) << QByteArray("[[card]]\npci = \"0000:00:04.0\"\ninterrupts = \"msi\"\n")
                                               << 1
                                               << QStringList{"uio_pci_generic gives INTx only"};
    QTest::newRow("MSI-X on a card without it")
        << vfioCard << QByteArray(edu + "interrupts = \"msix\"\n") << 1
        << QStringList{"the card has no MSI-X"};
    QTest::newRow("INTx on a card without a pin") << Setup([](Machine &m) {
        m.VfioCard(kCard, kMemoryBar, {0, 1, 0, 256});
    }) << QByteArray(edu + "interrupts = \"intx\"\n")
                                                  << 1 << QStringList{"the card has no INTx pin"};
    // Config space is cut to 64 bytes, so the tool cannot tell whether MSI is there. Not knowing
    // must not fail the card: the status stays 0 and the doubt is given as a note.
    QTest::newRow("MSI that this user cannot see is a note, not a fault")
        << Setup([](Machine &m) {
               m.VfioCard(kCard, kMemoryBar, {1, 1, 0, 64});
           })
        << QByteArray(edu + "interrupts = \"msi\"\n") << 0
        << QStringList{"would work", "note: whether the card has MSI cannot be read"};
    // The kernel puts the active mode in square brackets, so this line means integrity and not
    // none, though all three words are present. The next row has the same lockdown and goes
    // through an I/O BAR, which is not held against it.
    QTest::newRow("lockdown and a memory BAR under UIO") << Setup([](Machine &m) {
        m.Device(kCard, kMemoryBar);
        m.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
    }) << edu << 1 << QStringList{"the kernel is in lockdown", "bind the card to vfio-pci"};
    QTest::newRow("lockdown and an I/O BAR under UIO") << Setup([](Machine &m) {
        m.Device(kCard, kIoAndMemory);
        m.Write("sys/kernel/security/lockdown", "none [integrity] confidentiality\n");
    }) << QByteArray("[[card]]\npci = \"0000:00:04.0\"\n")
                                                       << 0 << QStringList{"would work"};
    // check is stricter than loading: this bank can be read, but the card could not be started, so
    // it counts as a problem. The two rows after it add one permission at a time until the card
    // passes.
    QTest::newRow("watchdog without accept_restart")
        << Setup([](Machine &m) { m.Watchdog(0, false); })
        << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n") << 1
        << QStringList{"no accept_restart: WDGStart is refused"};
    QTest::newRow("watchdog with nowayout and no accept_nowayout")
        << Setup([](Machine &m) { m.Watchdog(0, true); })
        << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                      "accept_restart = true\n")
        << 1 << QStringList{"the driver has nowayout and the card no accept_nowayout"};
    QTest::newRow("watchdog accepted")
        << Setup([](Machine &m) { m.Watchdog(0, true); })
        << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                      "accept_restart = true\naccept_nowayout = true\n")
        << 0 << QStringList{"would work"};
    QTest::newRow("watchdog absent")
        << Setup([](Machine &) {})
        << QByteArray("[[card]]\nwatchdog = \"/dev/watchdog2\"\nbase = 0x2A0\n") << 1
        << QStringList{"no kernel watchdog /dev/watchdog2"};
    // A simulated card needs nothing from the machine, so a bank of such cards passes on an empty
    // one.
    QTest::newRow("simulated cards only")
        << Setup([](Machine &) {})
        << QByteArray("[[card]]\nname = \"Sim\"\ndevice = 0x10\nbase = 0x300\n") << 0
        << QStringList{"simulated"};
    // One unknown key costs the whole bank, so no card is reported at all. This is the row that
    // reaches the else branch at the end of check().
    QTest::newRow("a bank the library refuses")
        << Setup([](Machine &) {}) << QByteArray("[[card]]\nbase = 0x10\nbogus = 1\n") << 1
        << QStringList{"refuses the whole bank", "unknown key 'bogus'"};
}

void SetupTests::check()
{
    QFETCH(Setup, setup);
    QFETCH(QByteArray, bank);
    QFETCH(int, status);
    QFETCH(QStringList, says);
    Machine machine;
    setup(machine);
    const QString path = machine.Bank(bank);

    const Outcome outcome = RunTool({"check", path});
    QVERIFY2(outcome.status == status, qPrintable(outcome.out + outcome.err));
    // The word in parentheses says how the bank was found: here by the argument, elsewhere by
    // KELDRO_BANK or in /etc/keldro.
    QVERIFY(outcome.out.startsWith("bank file " + path + " (argument)\n"));
    for (const QString &part : says) {
        QVERIFY2(outcome.out.contains(part), qPrintable(outcome.out + "lacks " + part));
    }

    // The JSON says the same.
    const auto lines = JsonLines(RunTool({"check", path, "--json"}).out);
    QCOMPARE(QString::fromStdString(lines.front()["path"].get<std::string>()), path);
    // Entry gives the first card, and the banks in these rows hold one each. A working card must
    // have no problems listed and a failing one at least one, so the two members cannot disagree.
    if (const json card = Entry(lines, "card"); !card.is_null()) {
        QCOMPARE(card["works"].get<bool>(), status == 0);
        QCOMPARE(card["problems"].empty(), status == 0);
        const json summary = Entry(lines, "summary");
        QCOMPARE(summary["working"] == summary["cards"], status == 0);
    } else {
        QVERIFY(!lines.front()["error"].is_null());
    }
}

// A card, or a group mate, that the machine uses is said to be in use, and
// by what, never given bind as its fix: bind would refuse it.
void SetupTests::checkNamesTheMachinesUse_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QStringList>("says");
    // The rows below copy this lambda into theirs. They run long after this function has returned,
    // so a capture by reference would dangle.
    const auto onE1000e = [](Machine &m, const QString &address) {
        m.Device(address, kMemoryBar);
        m.Bind(address, "e1000e");
        m.Group(address, 7);
    };
    QTest::newRow("its interface up")
        << Setup([onE1000e](Machine &m) {
               onE1000e(m, kCard);
               // The lowest bit of the flags is the kernel's IFF_UP, so 0x1003 stands for an
               // interface that is up.
               m.Write(Machine::Folder(kCard) + "net/eth0/flags", "0x1003\n");
               QDir().mkpath(m.system().Path("sys/class/net"));
               // As in sysfs, the entry in sys/class/net is a link to the folder under the device,
               // which ties the interface eth0 to the card's address.
               QVERIFY(QFile::link(m.system().Path(Machine::Folder(kCard) + "net/eth0"),
                                   m.system().Path("sys/class/net/eth0")));
           })
        << QStringList{
               "bound to e1000e, and this machine uses it: its network interface eth0 is up",
               "fix: keldro-cards bind refuses a device the machine uses: ip link set eth0 down"};
    QTest::newRow("the boot display")
        << Setup([onE1000e](Machine &m) {
               onE1000e(m, kCard);
               m.Write(Machine::Folder(kCard) + "boot_vga", "1\n");
           })
        << QStringList{"bound to e1000e, and this machine uses it: it is the display the machine "
                       "booted on"};
    // The card itself is on vfio-pci and would be ready. What stops it is the mate, and the reason
    // has to be given for the mate's address.
    QTest::newRow("a group mate the boot display")
        << Setup([onE1000e](Machine &m) {
               m.VfioCard(kCard, kMemoryBar);
               onE1000e(m, kMate);
               m.Write(Machine::Folder(kMate) + "boot_vga", "1\n");
           })
        << QStringList{"IOMMU group 7 is not viable: it also holds 0000:00:05.0 (e1000e)",
                       "bind --group refuses a group whose members the machine uses",
                       "0000:00:05.0: it is the display the machine booted on"};
}

void SetupTests::checkNamesTheMachinesUse()
{
    QFETCH(Setup, setup);
    QFETCH(QStringList, says);
    Machine machine;
    setup(machine);
    const QString path = machine.Bank("[[card]]\npci = \"0000:00:04.0\"\nports = \"bar0\"\n");
    const Outcome outcome = RunTool({"check", path});
    QCOMPARE(outcome.status, 1);
    for (const QString &part : says) {
        QVERIFY2(outcome.out.contains(part), qPrintable(outcome.out + "lacks " + part));
    }
    // The two checks tell the commands apart by "sudo": an offer to bind begins with it, while the
    // sentence on why bind refuses names the command without it.
    QVERIFY2(!outcome.out.contains("sudo keldro-cards bind"), qPrintable(outcome.out));
    QVERIFY2(outcome.out.contains("fix: keldro-cards bind"), qPrintable(outcome.out));
}

void SetupTests::checkFindsTheBankAsTheLibraryDoes()
{
    Machine machine;
    // None anywhere: could not check.
    Outcome outcome = RunTool({"check"});
    // Status 2 means that nothing could be checked, as against 1 for a bank or card with a
    // problem.
    QCOMPARE(outcome.status, 2);
    QVERIFY2(outcome.err.contains("no bank file"), qPrintable(outcome.err));
    QVERIFY(outcome.err.contains("fix: draft one"));

    // The system's, under the system root.
    machine.Write("etc/keldro/bank.toml",
                  "[[card]]\nname = \"System\"\ndevice = 0x10\nbase = 0x300\n");
    outcome = RunTool({"check"});
    QCOMPARE(outcome.status, 0);
    QVERIFY2(outcome.out.startsWith("bank file " + machine.system().Path("etc/keldro/bank.toml") +
                                    " (/etc/keldro)"),
             qPrintable(outcome.out));

    // KELDRO_BANK wins.
    const QString named = machine.Bank("[[card]]\nname = \"Named\"\ndevice = 0x10\nbase = 0x300\n");
    // Both banks exist at this point, so the result shows which goes first. The variable is
    // removed at once, as it would otherwise steer the tests that follow.
    qputenv("KELDRO_BANK", QFile::encodeName(named));
    outcome = RunTool({"check"});
    qunsetenv("KELDRO_BANK");
    QCOMPARE(outcome.status, 0);
    QVERIFY(outcome.out.startsWith("bank file " + named + " (KELDRO_BANK)"));

    // Under sudo the bank found is root's: said, for the user who ran sudo.
    if (geteuid() == 0) {
        qputenv("SUDO_USER", "alice");
        outcome = RunTool({"check", named});
        const auto lines = JsonLines(RunTool({"check", named, "--json"}).out);
        qunsetenv("SUDO_USER");
        QVERIFY2(outcome.out.contains("run under sudo, this is root's bank file; the window "
                                      "alice runs reads alice's"),
                 qPrintable(outcome.out));
        QVERIFY(lines.front()["sudo_user"] == "alice");
    }
}

// A named bank that does not exist leaves nothing to check (status 2); one
// this user cannot reach is there, and is refused naming why (status 1),
// also where the lookup finds it. Run as a user that permissions stop.
void SetupTests::checkABankItCannotRead_data()
{
    QTest::addColumn<QString>("how");   // named by the argument, KELDRO_BANK, or the lookup
    // The place the test puts in the variable or the argument. For the lookup it is only where the
    // bank lies, since the tool is told nothing.
    QTest::addColumn<QString>("named"); // relative to the root
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("the argument names no file")
        << "argument"
        << "lab/none.toml" << 2 << "no bank file %1/lab/none.toml (argument): it does not exist";
    QTest::newRow("KELDRO_BANK names no file")
        << "KELDRO_BANK"
        << "lab/none.toml" << 2 << "no bank file %1/lab/none.toml (KELDRO_BANK): it does not exist";
    QTest::newRow("in a folder that does not exist")
        << "argument"
        << "lab/gone/bank.toml" << 2 << "it does not exist";
    QTest::newRow("behind a folder the user may not search")
        << "KELDRO_BANK"
        << "lab/locked/bank.toml" << 1
        << "cannot read the file: permission denied to search folder %1/lab/locked";
    // The link itself is there, so this is not a missing bank but one that cannot be read: status
    // 1, with both ends of the link named.
    QTest::newRow("a link to nothing")
        << "argument"
        << "lab/dangling.toml" << 1
        << "cannot read the file: %1/lab/nowhere.toml does not exist (link %1/lab/dangling.toml "
           "leads there)";
    const QString etc = "cannot read the file: permission denied to search folder %1/etc/keldro";
    QTest::newRow("the system's bank out of reach, found by check")
        << "lookup"
        << "etc/keldro/bank.toml" << 1 << etc;
}

void SetupTests::checkABankItCannotRead()
{
    QFETCH(QString, how);
    QFETCH(QString, named);
    QFETCH(int, status);
    QFETCH(QString, says);
    Machine machine;
    // cleanPath takes off a trailing slash, so that "%1/lab" in the expected text has a single
    // slash, as in the tool's message.
    const QString root = QDir::cleanPath(machine.system().Path(""));
    QCOMPARE(chmod(QFile::encodeName(root).constData(), 0755), 0);
    for (const QString &locked : {root + "/lab/locked", root + "/etc/keldro"}) {
        QVERIFY(QDir().mkpath(locked));
        // The parent is opened to all, so the search stops at the locked folder and at none above
        // it. That folder's name is the one the message must give.
        QCOMPARE(chmod(QFile::encodeName(QFileInfo(locked).path()).constData(), 0755), 0);
        WriteNew(locked + "/bank.toml", kSimBank, 0644);
        // This comes last, since once the folder has mode 0 an ordinary user could no longer write
        // the bank into it.
        QCOMPARE(chmod(QFile::encodeName(locked).constData(), 0), 0);
    }
    // A folder of mode 0 cannot be emptied by its ordinary owner, so it is opened again for the
    // clean-up. The guard is declared after the machine and therefore runs before the machine is
    // destroyed.
    const auto unlock = qScopeGuard([&] {
        for (const QString &locked : {root + "/lab/locked", root + "/etc/keldro"}) {
            chmod(QFile::encodeName(locked).constData(), 0700);
        }
    });
    QCOMPARE(symlink("nowhere.toml", QFile::encodeName(root + "/lab/dangling.toml").constData()),
             0);

    const QString path = root + "/" + named;
    if (how == "KELDRO_BANK") {
        qputenv("KELDRO_BANK", QFile::encodeName(path));
    }
    QStringList arguments{"check"};
    if (how == "argument") {
        arguments << path;
    }
    // Root is not stopped by folder modes, so the tool has to run without privileges for these
    // rows to mean anything. The answer comes back as one text, with the status on its first line
    // and both outputs behind it.
    const std::string answer = keldrotest::AsUserWithoutPrivileges([&] {
        const Outcome outcome = RunTool(arguments);
        return (QString::number(outcome.status) + "\n" + outcome.out + outcome.err).toStdString();
    });
    // Does nothing in the rows that set no variable.
    qunsetenv("KELDRO_BANK");
    const QString shown = QString::fromStdString(answer);
    QVERIFY2(shown.startsWith(QString::number(status) + "\n"), qPrintable(shown));
    QVERIFY2(shown.contains(QString(says).replace("%1", root)), qPrintable(shown));
    if (status == 2) {
        QVERIFY2(shown.contains("fix: "), qPrintable(shown));
    }
}

void SetupTests::usageErrors()
{
    Machine machine;
    // In order: no command, an unknown command, an unknown option, two banks for check, and a
    // draft without a device. They share status 2 with the refusals of draft.
    for (const QStringList &arguments :
         {QStringList{}, QStringList{"frobnicate"}, QStringList{"list", "--bogus"},
          QStringList{"check", "a", "b"}, QStringList{"draft"}}) {
        const Outcome outcome = RunTool(arguments);
        QVERIFY2(outcome.status == 2, qPrintable(arguments.join(' ') + ": " + outcome.err));
    }
    for (const QStringList &arguments :
         {QStringList{"--help"}, QStringList{"list", "--help"}, QStringList{"check", "--help"}}) {
        // Help that was asked for is a success and goes to standard output, unlike the errors
        // above.
        const Outcome outcome = RunTool(arguments);
        QCOMPARE(outcome.status, 0);
        QVERIFY(outcome.out.contains("Usage:"));
    }
}

// Gives the program a main without a Qt application object. The moc file is included below because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_APPLESS_MAIN(SetupTests)
#include "SetupTests.moc"
