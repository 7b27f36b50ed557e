// keldro-cards bind and unbind on stand-in machines: every refusal leaves
// the device's files as they were, and what is written is only the named
// device's driver files. Where a test needs drivers to take devices, a
// stand-in kernel answers the writes to driver files (its drivers refuse a
// device when told to); elsewhere those are plain files, which bind nothing.
// The stand-in driverctl binds and records as the real one does.
#include "StandInKernel.h"
#include "StandInMachine.h"
#include "ToolRun.h"
#include "support/FakeSystem.h"

#include <Command.h>
#include <QDir>
#include <QFile>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>

using keldrotest::FakeSystem;
using keldrotest::Outcome;
using keldrotest::PciMachine;
using keldrotest::RunTool;
using keldrotest::StandInKernel;

namespace {

// The three addresses ascend, and groupWrites depends on that: it names kMate on the command line
// yet expects the writes for kCard first. kCard is the device most cases act on, and kMate is its
// neighbour, in the same IOMMU group or in another.
const QString kCard = "0000:00:04.0";
const QString kMate = "0000:00:05.0";
const QString kBridge = "0000:00:1e.0";

// A stand-in machine: PCI devices with the files bind writes, an IOMMU with
// groups, and the stand-ins of modprobe and driverctl, which record their
// arguments (driverctl also binds and records as the real one does).
class Machine : public PciMachine
{
public:
    Machine()
    {
        // modprobe registers the driver, as loading its module does.
        Script("sbin/modprobe", R"(root=$(cd "$(dirname "$0")/.." && pwd)
echo "$*" >>"$root/modprobe.log"
mkdir -p "$root/sys/bus/pci/drivers/$1" && : >"$root/sys/bus/pci/drivers/$1/bind")");
        // The real driverctl, as far as bind and unbind use it.
        Script("usr/sbin/driverctl", R"(root=$(cd "$(dirname "$0")/../.." && pwd)
echo "$*" >>"$root/driverctl.log"
case $1 in
set-override)
    rm -f "$root/sys/bus/pci/devices/$2/driver"
    ln -s "$root/sys/bus/pci/drivers/$3" "$root/sys/bus/pci/devices/$2/driver"
    echo "$3" >"$root/sys/bus/pci/devices/$2/driver_override"
    mkdir -p "$root/etc/driverctl.d" && echo "$3" >"$root/etc/driverctl.d/pci-$2" ;;
--noprobe)
    case $2 in
    unset-override)
        rm -f "$root/sys/bus/pci/devices/$3/driver"
        echo >"$root/sys/bus/pci/devices/$3/driver_override"
        rm -f "$root/etc/driverctl.d/pci-$3" ;;
    set-override)
        echo "$4" >"$root/sys/bus/pci/devices/$3/driver_override"
        echo "$4" >"$root/etc/driverctl.d/pci-$3" ;;
    esac ;;
esac)");
    }

    void Script(const QString &relative, const QByteArray &body) const
    {
        Write(relative, "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(system_.Path(relative),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A block device below a PCI device: "vda" or, with a disk, its partition.
    void Block(const QString &address, const QString &name, const QByteArray &number,
               const QString &disk = {}) const
    {
        const QString folder =
            Device(address) + "virtio2/block/" + (disk.isEmpty() ? name : disk + "/" + name);
        Write(folder + "/dev", number + "\n");
        Write("dev/" + name, ""); // the node the kernel is asked through
        QDir().mkpath(system_.Path(folder + "/holders"));
        Link("sys/class/block/" + name, folder);
    }

    // Everything bind's checks and writes may touch, to show a refusal
    // changed nothing.
    QString Snapshot() const
    {
        QString text;
        // A device that was not added reads as empty fields, so the same snapshot serves machines
        // with one card or two. The bridge is not covered; the tests that add one and bind its
        // group check its override themselves.
        for (const QString &address : {kCard, kMate}) {
            text += Read(Device(address) + "driver_override") + u'|' +
                    QFile::symLinkTarget(system_.Path(Device(address) + "driver")) + u'|';
        }
        // The two logs are part of the snapshot, so a refusal that had already loaded a module or
        // called driverctl would show up as a change.
        for (const char *file :
             {"sys/bus/pci/drivers_probe", "sys/bus/pci/drivers/vfio-pci/bind",
              "sys/bus/pci/drivers/uio_pci_generic/unbind", "modprobe.log", "driverctl.log"}) {
            text += Read(QString::fromLatin1(file)) + u'|';
        }
        return text;
    }
};

using Setup = std::function<void(Machine &)>;
using KernelSetup = std::function<void(Machine &, StandInKernel &)>;

// The driver the device's link names; empty: none.
QString DriverOf(const Machine &m, const QString &address)
{
    const QString link = m.system().Path(Machine::Device(address) + "driver");
    return QFileInfo(link).isSymLink() ? QFileInfo(QFile::symLinkTarget(link)).fileName()
                                       : QString();
}

} // namespace

class BindTests : public QObject
{
    Q_OBJECT

    static bool Root() { return geteuid() == 0; }

private slots:
    // Every refusal: exit status 2, its cause and fix named, nothing changed.
    // The rows whose use is ended or absent must pass the checks and bind.
    void refusals_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QStringList>("said");

        const Setup disk = [](Machine &m) { m.Block(kCard, "vda", "254:0"); };
        QTest::newRow("mounted disk")
            << Setup([disk](Machine &m) {
                   disk(m);
                   m.Append("proc/self/mountinfo", "30 1 254:0 / /data rw - ext4 /dev/vda rw\n"
                                                   "31 1 254:0 /www /srv rw - ext4 /dev/vda rw\n");
               })
            << QStringList() << true
            << QStringList{"its disk vda has a file system mounted at /data, /srv",
                           "fix: umount /data /srv"};
        QTest::newRow("mounted partition")
            << Setup([disk](Machine &m) {
                   disk(m);
                   m.Block(kCard, "vda1", "254:1", "vda");
                   m.Append("proc/self/mountinfo",
                            "30 1 254:1 / /srv/my\\040data rw - ext4 /dev/vda1 rw\n");
               })
            << QStringList() << true
            << QStringList{"vda1 has a file system mounted at /srv/my data"};
        QTest::newRow("unmounted disk") << disk << QStringList() << false << QStringList();
        QTest::newRow("swap disk") << Setup([disk](Machine &m) {
            disk(m);
            m.Append("proc/swaps", "/dev/vda\tpartition\t16380\t0\t-2\n");
        }) << QStringList() << true << QStringList{"vda is in use as swap", "swapoff /dev/vda"};
        QTest::newRow("held by LVM") << Setup([disk](Machine &m) {
            disk(m);
            m.Write(Machine::Device(kCard) + "virtio2/block/vda/holders/dm-0", "");
        }) << QStringList() << true << QStringList{"vda is held by dm-0", "vgchange -an"};
        QTest::newRow("root partition")
            << Setup([disk](Machine &m) {
                   disk(m);
                   m.Block(kCard, "vda1", "254:1", "vda");
                   m.Write("proc/self/mountinfo", "1 0 254:1 / / rw - ext4 /dev/vda1 rw\n");
               })
            << QStringList() << true
            << QStringList{"its disk vda1 holds the root file system", "choose another device"};
        QTest::newRow("root on LVM") << Setup([disk](Machine &m) {
            disk(m);
            m.Block(kCard, "vda2", "254:2", "vda");
            m.Write("sys/devices/virtual/block/dm-0/dev", "253:0\n");
            m.Link("sys/class/block/dm-0", "sys/devices/virtual/block/dm-0");
            m.Link("sys/devices/virtual/block/dm-0/slaves/vda2",
                   Machine::Device(kCard) + "virtio2/block/vda/vda2");
            m.Write("proc/self/mountinfo", "1 0 253:0 / / rw - ext4 /dev/dm-0 rw\n");
        }) << QStringList() << true << QStringList{"vda2 holds the root file system"};
        QTest::newRow("9p root") << Setup([](Machine &m) {
            m.Write(Machine::Device(kCard) + "virtio1/mount_tag", QByteArray("root\0", 5));
            m.Link("sys/bus/virtio/devices/virtio1", Machine::Device(kCard) + "virtio1");
            m.Write("proc/self/mountinfo", "1 0 0:22 / / ro - 9p root ro,trans=virtio\n");
        }) << QStringList() << true
                                 << QStringList{
                                        "the root file system, the 9p share root mounted at /"};
        QTest::newRow("9p share of another tag") << Setup([](Machine &m) {
            m.Write(Machine::Device(kCard) + "virtio1/mount_tag", "other\n");
            m.Link("sys/bus/virtio/devices/virtio1", Machine::Device(kCard) + "virtio1");
            m.Append("proc/self/mountinfo", "30 1 0:22 / /mnt rw - 9p root rw\n");
        }) << QStringList() << false << QStringList();
        QTest::newRow("virtiofs share")
            << Setup([](Machine &m) {
                   m.Write(Machine::Device(kCard) + "virtio1/device", "0x001a\n");
                   m.Link("sys/bus/virtio/devices/virtio1", Machine::Device(kCard) + "virtio1");
                   m.Append("proc/self/mountinfo", "30 1 0:23 / /shared rw - virtiofs docs rw\n");
               })
            << QStringList() << true
            << QStringList{"virtiofs share docs mounted at /shared", "umount /shared"};
        // Newer kernels name each tag's device: a share on another device
        // leaves this one free.
        const auto taggedShare = [](const QString &carrier) {
            return [carrier](Machine &m) {
                m.Add(kMate, "virtio-pci", 8);
                for (const QString &address : {kCard, kMate}) {
                    m.Write(Machine::Device(address) + "virtio1/device", "0x001a\n");
                }
                m.Write("sys/fs/virtiofs/0/tag", "docs\n");
                m.Link("sys/fs/virtiofs/0/device", Machine::Device(carrier) + "virtio1");
                m.Append("proc/self/mountinfo", "30 1 0:23 / /shared rw - virtiofs docs rw\n");
            };
        };
        QTest::newRow("virtiofs share, its device named")
            << Setup(taggedShare(kCard)) << QStringList() << true
            << QStringList{"it carries the virtiofs share docs mounted at /shared"};
        QTest::newRow("virtiofs share on another device")
            << Setup(taggedShare(kMate)) << QStringList() << false << QStringList();
        const auto interface = [](const QByteArray &flags) {
            return [flags](Machine &m) {
                m.Write(Machine::Device(kCard) + "net/eth0/flags", flags + "\n");
                m.Link("sys/class/net/eth0", Machine::Device(kCard) + "net/eth0");
            };
        };
        QTest::newRow("interface up") << Setup(interface("0x1003")) << QStringList() << true
                                      << QStringList{"eth0 is up", "ip link set eth0 down"};
        QTest::newRow("interface with routes") << Setup([interface](Machine &m) {
            interface("0x1002")(m);
            m.Append("proc/net/route", "eth0\t0000A8C0\t00000000\n");
        }) << QStringList() << true << QStringList{"eth0 has routes"};
        QTest::newRow("interface down")
            << Setup(interface("0x1002")) << QStringList() << false << QStringList();
        QTest::newRow("USB device attached") << Setup([](Machine &m) {
            m.Write(Machine::Device(kCard) + "usb1/1-1/product", "Keyboard\n");
            m.Link("sys/bus/usb/devices/usb1", Machine::Device(kCard) + "usb1");
            m.Link("sys/bus/usb/devices/1-1", Machine::Device(kCard) + "usb1/1-1");
            m.Link("sys/bus/usb/devices/1-1:1.0", Machine::Device(kCard) + "usb1/1-1");
        }) << QStringList() << true << QStringList{"USB devices are attached to it (1-1)"};
        QTest::newRow("USB root hub alone") << Setup([](Machine &m) {
            m.Write(Machine::Device(kCard) + "usb1/product", "Root hub\n");
            m.Link("sys/bus/usb/devices/usb1", Machine::Device(kCard) + "usb1");
        }) << QStringList() << false << QStringList();
        QTest::newRow("boot display")
            << Setup([](Machine &m) { m.Write(Machine::Device(kCard) + "boot_vga", "1\n"); })
            << QStringList() << true << QStringList{"the display the machine booted on"};
        const auto output = [](const QByteArray &status) {
            return [status](Machine &m) {
                m.Write(Machine::Device(kCard) + "drm/card1/card1-HDMI-A-1/status", status + "\n");
                m.Link("sys/class/drm/card1-HDMI-A-1",
                       Machine::Device(kCard) + "drm/card1/card1-HDMI-A-1");
            };
        };
        QTest::newRow("display output connected")
            << Setup(output("connected")) << QStringList() << true
            << QStringList{"display output card1-HDMI-A-1 is connected"};
        QTest::newRow("display output disconnected")
            << Setup(output("disconnected")) << QStringList() << false << QStringList();
        QTest::newRow("bridge") << Setup([](Machine &m) {
            m.Write(Machine::Device(kCard) + "class", "0x060400\n");
        }) << QStringList() << true
                                << QStringList{"it is a bridge",
                                               "bind the devices behind it instead"};
        QTest::newRow("IOMMU off in the firmware") << Setup([](Machine &m) {
            QDir(m.system().Path("sys/kernel/iommu_groups")).removeRecursively();
        }) << QStringList() << true << QStringList{"off in the firmware", "VT-d", "--uio"};
        QTest::newRow("IOMMU left off by the kernel") << Setup([](Machine &m) {
            QDir(m.system().Path("sys/kernel/iommu_groups")).removeRecursively();
            m.Write("sys/firmware/acpi/tables/DMAR", "DMAR");
        }) << QStringList() << true << QStringList{"the kernel left it off", "intel_iommu=on"};
        QTest::newRow("IOMMU off, --uio") << Setup([](Machine &m) {
            QDir(m.system().Path("sys/kernel/iommu_groups")).removeRecursively();
        }) << QStringList{"--uio"} << false
                                          << QStringList();
        QTest::newRow("group mate of another driver")
            << Setup([](Machine &m) { m.Add(kMate, "e1000e", 7); }) << QStringList() << true
            << QStringList{"IOMMU group 7 would not be viable", "0000:00:05.0 (e1000e)",
                           "members: 0000:00:04.0 (no driver), 0000:00:05.0 (e1000e)",
                           "bind --group " + kCard};
        QTest::newRow("group mate of another driver, --uio")
            << Setup([](Machine &m) { m.Add(kMate, "e1000e", 7); }) << QStringList{"--uio"} << true
            << QStringList{"gives up its DMA isolation", "--uio --no-isolation " + kCard,
                           "IOMMU group 7 would not be viable", "0000:00:05.0 (e1000e)"};
        QTest::newRow("group mates unbound or on pci-stub") << Setup([](Machine &m) {
            m.Add(kMate, "", 7);
            m.Add(kBridge, "pcieport", 7, "0x060400");
        }) << QStringList() << false << QStringList();
        QTest::newRow("--group, a mate in use")
            << Setup([](Machine &m) {
                   m.Add(kMate, "e1000e", 7);
                   m.Write(Machine::Device(kMate) + "net/eth1/flags", "0x1003\n");
                   m.Link("sys/class/net/eth1", Machine::Device(kMate) + "net/eth1");
               })
            << QStringList{"--group"} << true
            << QStringList{"0000:00:05.0: its network interface eth1 is up"};
        QTest::newRow("--group, a bridge under shpchp")
            << Setup([](Machine &m) { m.Add(kBridge, "shpchp", 7, "0x060400"); })
            << QStringList{"--group"} << true
            << QStringList{"0000:00:1e.0 (shpchp, bridge)", "unbind the bridge"};
    }
    void refusals()
    {
        QFETCH(Setup, setup);
        QFETCH(QStringList, options);
        QFETCH(bool, refused);
        QFETCH(QStringList, said);
        Machine m;
        m.Add(kCard, "", 7);
        setup(m);
        const QString before = m.Snapshot();
        const StandInKernel kernel(m.system());
        const Outcome run = RunTool(QStringList{"bind"} + options + QStringList{kCard});
        if (refused) {
            QCOMPARE(run.status, 2);
            QVERIFY2(run.err.contains("refusing to bind " + kCard + "; nothing was changed"),
                     qPrintable(run.err));
            for (const QString &text : said)
                QVERIFY2(run.err.contains(text), qPrintable(run.err));
            QCOMPARE(m.Snapshot(), before);
            QCOMPARE(run.out, QString());
            return;
        }
        QVERIFY2(!run.err.contains("refusing"), qPrintable(run.err));
        if (!Root())
            QSKIP("the checks passed; binding needs root");
        const QString driver = options.contains("--uio") ? "uio_pci_generic" : "vfio-pci";
        QCOMPARE(run.status, 0);
        QVERIFY2(run.out.contains("# " + kCard + " is bound to " + driver), qPrintable(run.out));
        QCOMPARE(DriverOf(m, kCard), driver);
    }

    // The writes of a bind, in order, each printed as typed, and the
    // device on the driver afterwards; the module loaded only when its
    // driver is missing, another device's files untouched.
    void bindWrites_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QStringList>("steps");
        const QString override =
            "echo vfio-pci > /sys/bus/pci/devices/" + kCard + "/driver_override";
        const QString probe = "echo " + kCard + " > /sys/bus/pci/drivers_probe";
        const QString done = "# " + kCard + " is bound to vfio-pci";
        QTest::newRow("bound to another driver, module missing")
            << "uio_pci_generic" << false
            << QStringList{"modprobe vfio-pci",
                           "echo " + kCard + " > /sys/bus/pci/drivers/uio_pci_generic/unbind",
                           override, probe, done};
        QTest::newRow("unbound, module loaded") << "" << true << QStringList{override, probe, done};
    }
    void bindWrites()
    {
        QFETCH(QString, driver);
        QFETCH(bool, loaded);
        QFETCH(QStringList, steps);
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, driver, 3);
        m.Add(kMate, "e1000e", 4);
        if (!loaded)
            QDir(m.system().Path("sys/bus/pci/drivers/vfio-pci")).removeRecursively();
        const StandInKernel kernel(m.system());
        const Outcome run = RunTool({"bind", kCard});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out.split(u'\n', Qt::SkipEmptyParts), steps);
        QCOMPARE(m.Read("modprobe.log"), loaded ? QString() : QString("vfio-pci\n"));
        QCOMPARE(DriverOf(m, kCard), QString("vfio-pci"));
        QCOMPARE(m.Read(Machine::Device(kCard) + "driver_override"), QString("vfio-pci\n"));
        QCOMPARE(DriverOf(m, kMate), QString("e1000e"));
        QCOMPARE(m.Read(Machine::Device(kMate) + "driver_override"), QString("(null)\n"));
    }

    // --group: each member but the bridge, from its driver or none, in
    // address order, and success told once all are bound; the bridge's
    // files untouched.
    void groupWrites()
    {
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "", 7);
        m.Add(kMate, "e1000e", 7);
        m.Add(kBridge, "pcieport", 7, "0x060400");
        const StandInKernel kernel(m.system());
        const Outcome run = RunTool({"bind", "--group", kMate});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out.split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{
                     "echo vfio-pci > /sys/bus/pci/devices/" + kCard + "/driver_override",
                     "echo " + kCard + " > /sys/bus/pci/drivers_probe",
                     "echo " + kMate + " > /sys/bus/pci/drivers/e1000e/unbind",
                     "echo vfio-pci > /sys/bus/pci/devices/" + kMate + "/driver_override",
                     "echo " + kMate + " > /sys/bus/pci/drivers_probe",
                     "# " + kCard + " is bound to vfio-pci",
                     "# " + kMate + " is bound to vfio-pci",
                 }));
        QCOMPARE(m.Read(Machine::Device(kBridge) + "driver_override"), QString("(null)\n"));
        QCOMPARE(DriverOf(m, kBridge), QString("pcieport"));
        QVERIFY(m.Read("sys/bus/pci/drivers/pcieport/unbind").isEmpty());
    }

    // --group named by the group's bridge: the group is checked from its
    // other members, so a bridge under a hot-plug driver still refuses it,
    // and only the members behind it are written.
    void groupOfBridge_data()
    {
        QTest::addColumn<QString>("bridgeDriver");
        QTest::addColumn<int>("status");
        QTest::newRow("bridge under pcieport") << "pcieport" << 0;
        QTest::newRow("bridge under shpchp") << "shpchp" << 2;
    }
    void groupOfBridge()
    {
        QFETCH(QString, bridgeDriver);
        QFETCH(int, status);
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "", 7);
        m.Add(kBridge, bridgeDriver, 7, "0x060400");
        const StandInKernel kernel(m.system());
        const Outcome run = RunTool({"bind", "--group", kBridge});
        QCOMPARE(run.status, status);
        QCOMPARE(m.Read(Machine::Device(kBridge) + "driver_override"), QString("(null)\n"));
        QCOMPARE(DriverOf(m, kBridge), bridgeDriver);
        QCOMPARE(m.Read(Machine::Device(kCard) + "driver_override"),
                 status == 0 ? QString("vfio-pci\n") : QString("(null)\n"));
        if (status == 2)
            QVERIFY2(run.err.contains(kBridge + " (shpchp, bridge)"), qPrintable(run.err));
    }

    // A bind that fails after its first write gives every device it changed
    // back what it had: its old driver, no override, driverctl's record as
    // it was. It fails (exit status 1) with why, and says no device is bound.
    // The card starts on e1000e, its group mate on no driver.
    void failedBind_data()
    {
        QTest::addColumn<KernelSetup>("setup");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<QStringList>("undoSteps");
        QTest::addColumn<QString>("cardDriver"); // afterwards

        const QString clear = "echo > /sys/bus/pci/devices/" + kCard + "/driver_override";
        const QString rebind = "echo " + kCard + " > /sys/bus/pci/drivers/e1000e/bind";
        const QString offVfio = "echo " + kCard + " > /sys/bus/pci/drivers/vfio-pci/unbind";
        const QString back = "# " + kCard + " is bound to e1000e again, as before";
        const QString undone =
            "the bind to vfio-pci was undone: " + kCard + " is bound to e1000e again";
        // driverctl's steps, each failing as it can: /etc read-only, or the
        // probe refused after the record was written.
        const auto driverctl = [](const QByteArray &bind, const QByteArray &record, int status) {
            return [=](Machine &m, StandInKernel &) {
                QByteArray script = R"sh(root=$(cd "$(dirname "$0")/../.." && pwd)
echo "$*" >>"$root/driverctl.log"
dev=$root/sys/bus/pci/devices/$2
case $1 in
set-override)
    rm -f "$dev/driver"
    echo "$3" >"$dev/driver_override"
    BIND
    RECORD
    exit STATUS ;;
--noprobe)
    echo "(null)" >"$root/sys/bus/pci/devices/$3/driver_override"
    rm -f "$root/etc/driverctl.d/pci-$3" ;;
esac)sh";
                script.replace("BIND", bind)
                    .replace("RECORD", record)
                    .replace("STATUS", QByteArray::number(status));
                m.Script("usr/sbin/driverctl", script);
            };
        };
        const QByteArray binds = R"(ln -s "$root/sys/bus/pci/drivers/$3" "$dev/driver")";
        const QByteArray records =
            R"(mkdir -p "$root/etc/driverctl.d" && echo "$3" >"$root/etc/driverctl.d/pci-$2")";

        QTest::newRow("probe refused")
            << KernelSetup([](Machine &, StandInKernel &k) { k.Refuse("vfio-pci", kCard, EINVAL); })
            << QStringList()
            << QStringList{kCard + " is bound to no driver, not vfio-pci: cannot write "
                                   "/sys/bus/pci/drivers/vfio-pci/bind: Invalid argument",
                           undone, "dmesg"}
            << QStringList{clear, rebind, back} << "e1000e";
        QTest::newRow("--group, the second member refused")
            << KernelSetup([](Machine &, StandInKernel &k) { k.Refuse("vfio-pci", kMate, ENODEV); })
            << QStringList{"--group"}
            << QStringList{kMate + " is bound to no driver, not vfio-pci: cannot write "
                                   "/sys/bus/pci/drivers/vfio-pci/bind: No such device",
                           kMate + " is bound to no driver again; " + kCard +
                               " is bound to e1000e again"}
            << QStringList{"echo > /sys/bus/pci/devices/" + kMate + "/driver_override",
                           "# " + kMate + " is bound to no driver again, as before",
                           offVfio,
                           clear,
                           rebind,
                           back}
            << "e1000e";
        QTest::newRow("--persistent, driverctl binds but cannot record")
            << KernelSetup(driverctl(binds, "", 1)) << QStringList{"--persistent"}
            << QStringList{"keldro-cards: driverctl set-override " + kCard +
                               " vfio-pci failed with exit status 1\n",
                           undone, "driverctl's messages above tell why"}
            << QStringList{offVfio, clear, rebind, back} << "e1000e";
        QTest::newRow("--persistent, driverctl records but the probe fails")
            << KernelSetup(driverctl("", records, 1)) << QStringList{"--persistent"}
            << QStringList{kCard + " is bound to no driver, not vfio-pci: driverctl set-override " +
                               kCard + " vfio-pci failed with exit status 1",
                           undone, "dmesg"}
            << QStringList{"driverctl --noprobe unset-override " + kCard, rebind, back} << "e1000e";
        QTest::newRow("--persistent, driverctl exits 0 without a record")
            << KernelSetup(driverctl(binds, "", 0)) << QStringList{"--persistent"}
            << QStringList{"driverctl recorded no override of vfio-pci for " + kCard, undone,
                           "/etc/driverctl.d can be written"}
            << QStringList{offVfio, clear, rebind, back} << "e1000e";
        QTest::newRow("the old driver refuses it back")
            << KernelSetup([](Machine &, StandInKernel &k) {
                   k.Refuse("vfio-pci", kCard, EINVAL);
                   k.Refuse("e1000e", kCard, EIO);
               })
            << QStringList()
            << QStringList{"could not be undone in full",
                           "cannot write /sys/bus/pci/drivers/e1000e/bind: Input/output error",
                           kCard + " is bound to no driver, not to e1000e as before",
                           "fix: sudo keldro-cards unbind " + kCard}
            << QStringList{clear, rebind} << "";
    }
    void failedBind()
    {
        QFETCH(KernelSetup, setup);
        QFETCH(QStringList, options);
        QFETCH(QStringList, said);
        QFETCH(QStringList, undoSteps);
        QFETCH(QString, cardDriver);
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "e1000e", 7);
        m.Add(kMate, "", 7);
        StandInKernel kernel(m.system());
        kernel.Native(kCard, "e1000e");
        setup(m, kernel);
        const Outcome run = RunTool(QStringList{"bind"} + options + QStringList{kCard});
        QCOMPARE(run.status, 1);
        for (const QString &text : said)
            QVERIFY2(run.err.contains(text), qPrintable(run.err));
        const QStringList out = run.out.split(u'\n', Qt::SkipEmptyParts);
        const auto undo = out.indexOf("# undoing the bind: each device gets back what it had");
        QVERIFY2(undo >= 0, qPrintable(run.out));
        QCOMPARE(out.mid(undo + 1), undoSteps);
        QVERIFY2(!run.out.contains("is bound to vfio-pci"), qPrintable(run.out));
        QVERIFY2(!run.out.contains("restores that at boot"), qPrintable(run.out));
        QCOMPARE(DriverOf(m, kCard), cardDriver);
        QCOMPARE(DriverOf(m, kMate), QString());
        for (const QString &address : {kCard, kMate}) {
            QCOMPARE(m.Read(Machine::Device(address) + "driver_override"), QString("(null)\n"));
            QVERIFY(!QFile::exists(m.system().Path("etc/driverctl.d/pci-" + address)));
        }
    }

    // Ctrl-C while bind changes drivers takes effect once the bind is done
    // or undone, never half way: here it comes as the driver refuses the
    // device, and finds the old driver back.
    void signalWaitsForTheUndo()
    {
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "e1000e", 7);
        StandInKernel kernel(m.system());
        kernel.Native(kCard, "e1000e");
        kernel.Refuse("vfio-pci", kCard, EINVAL);
        kernel.RaiseAt("sys/bus/pci/drivers/vfio-pci/bind", SIGINT);
        static volatile sig_atomic_t writesAtSignal = -1;
        writesAtSignal = -1;
        struct sigaction caught = {};
        struct sigaction before = {};
        caught.sa_handler = [](int) { writesAtSignal = StandInKernel::WriteCount(); };
        QCOMPARE(sigaction(SIGINT, &caught, &before), 0);
        const Outcome run = RunTool({"bind", kCard});
        sigaction(SIGINT, &before, nullptr);
        QCOMPARE(run.status, 1);
        QCOMPARE(kernel.Writes().last(), "sys/bus/pci/drivers/e1000e/bind < " + kCard);
        QCOMPARE(int(writesAtSignal), int(kernel.Writes().size()));
        QCOMPARE(DriverOf(m, kCard), QString("e1000e"));
    }

    // modprobe and driverctl get a fixed PATH and LC_ALL=C, nothing of the
    // caller's: a variable that changes what modprobe loads or what a shell
    // runs first never reaches them.
    void commandEnvironment_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("modprobe") << "sbin/modprobe" << QStringList();
        QTest::newRow("driverctl") << "usr/sbin/driverctl" << QStringList{"--persistent"};
    }
    void commandEnvironment()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, options);
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "", 3);
        QDir(m.system().Path("sys/bus/pci/drivers/vfio-pci")).removeRecursively();
        const QString record = m.system().Path("environment");
        // Records its environment, then does what the stand-in did.
        QVERIFY(QFile::rename(m.system().Path(command), m.system().Path(command + ".real")));
        m.Script(command, "env >" + QFile::encodeName(record) + "\nexec \"$0.real\" \"$@\"");
        const QList<QByteArray> caller{"MODPROBE_OPTIONS", "BASH_ENV", "LD_LIBRARY_PATH", "LANG"};
        const QByteArray path = qgetenv("PATH");
        for (const QByteArray &name : caller)
            qputenv(name, "/caller");
        qputenv("PATH", "/caller/bin:" + path);
        const Outcome run = RunTool(QStringList{"bind"} + options + QStringList{kCard});
        for (const QByteArray &name : caller)
            qunsetenv(name);
        qputenv("PATH", path);
        QVERIFY2(run.status == 0 || run.status == 1, qPrintable(run.err));
        QStringList seen = m.Read("environment").split(u'\n', Qt::SkipEmptyParts);
        // The shell of the stand-in sets PWD itself.
        seen.removeIf([](const QString &line) { return line.startsWith("PWD="); });
        seen.sort();
        QCOMPARE(seen,
                 (QStringList{"LC_ALL=C", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/"
                                          "sbin:/bin"}));
    }

    // With its driver there no module is loaded; an unknown address, a
    // device missing and a usage error could not run.
    void bindFaults_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("said");
        QTest::newRow("absent") << QStringList{"bind", "0000:00:09.0"}
                                << "no PCI device 0000:00:09.0 on this machine";
        // Without its last letter this would be the short form of kCard's address. The text must
        // be taken whole, not read as far as it makes sense.
        QTest::newRow("not an address")
            << QStringList{"bind", "00:04.0x"} << "no PCI device 00:04.0x";
        QTest::newRow("--uio with --group")
            << QStringList{"bind", "--uio", "--group", kCard} << "excludes";
        // unbind gives back devices that bind could have taken. Taking a device from e1000e would
        // cut off a driver in normal use.
        QTest::newRow("unbind of another driver's device")
            << QStringList{"unbind", kMate} << "0000:00:05.0 is bound to e1000e, not to a driver";
    }
    void bindFaults()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, said);
        Machine m;
        m.Add(kCard, "uio_pci_generic", 3);
        m.Add(kMate, "e1000e", 4);
        // There is no skip without root here: these faults are reported before root is asked for,
        // and the snapshot shows that nothing was written first.
        const QString before = m.Snapshot();
        const Outcome run = RunTool(arguments);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains(said), qPrintable(run.err));
        QCOMPARE(m.Snapshot(), before);
    }

    // --persistent through driverctl, which binds and records; unbind
    // through driverctl --noprobe unset-override, then a probe of its own.
    void persistent()
    {
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "", 3);
        const Outcome bind = RunTool({"bind", "--persistent", kCard});
        // Status 0 is possible because the driverctl script moves the device's driver link itself,
        // so the check afterwards finds vfio-pci.
        QCOMPARE(bind.status, 0);
        QCOMPARE(bind.out.split(u'\n', Qt::SkipEmptyParts).first(),
                 "driverctl set-override " + kCard + " vfio-pci");
        QVERIFY2(bind.out.contains("# " + kCard +
                                   " is bound to vfio-pci, and driverctl restores "
                                   "that at boot"),
                 qPrintable(bind.out));
        QCOMPARE(m.Read("etc/driverctl.d/pci-" + kCard), QString("vfio-pci\n"));

        const Outcome unbind = RunTool({"unbind", kCard});
        QCOMPARE(unbind.status, 0);
        // The record in etc/driverctl.d makes unbind clear the override through driverctl rather
        // than by a write of its own. With --noprobe driverctl does not look for a new driver, so
        // the probe stays a separate step at the end. The script removes the driver link, and the
        // check finds no driver.
        QCOMPARE(unbind.out.split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{"echo " + kCard + " > /sys/bus/pci/drivers/vfio-pci/unbind",
                              "driverctl --noprobe unset-override " + kCard,
                              "echo " + kCard + " > /sys/bus/pci/drivers_probe",
                              "# " + kCard + " is bound to no driver, the kernel's choice"}));
        QCOMPARE(m.Read("driverctl.log"), "set-override " + kCard +
                                              " vfio-pci\n--noprobe "
                                              "unset-override " +
                                              kCard + "\n");
        QVERIFY(!QFile::exists(m.system().Path("etc/driverctl.d/pci-" + kCard)));
        QCOMPARE(m.Read("sys/bus/pci/drivers_probe"), kCard + "\n");
    }

    // Without driverctl --persistent could not run, and changed nothing.
    void persistentWithoutDriverctl()
    {
        if (!Root())
            QSKIP("binding needs root");
        Machine m;
        m.Add(kCard, "", 3);
        QFile::remove(m.system().Path("usr/sbin/driverctl"));
        const QString before = m.Snapshot();
        const Outcome run = RunTool({"bind", "--persistent", kCard});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("apt install driverctl"), qPrintable(run.err));
        // The search for driverctl has to come before the first write, or the device would be left
        // half changed.
        QCOMPARE(m.Snapshot(), before);
    }

    // unbind without an override: the driver's unbind, the override
    // cleared, a probe, and the check, which finds the stand-in device still
    // bound (nothing here takes drivers away).
    void unbindWrites()
    {
        if (!Root())
            QSKIP("unbinding needs root");
        Machine m;
        m.Add(kCard, "vfio-pci", 3);
        // The state a plain bind leaves behind: an override, and no driverctl record.
        m.Write(Machine::Device(kCard) + "driver_override", "vfio-pci\n");
        const Outcome run = RunTool({"unbind", kCard});
        // The override is cleared before the probe. In the other order the kernel would still
        // follow it and give the device back to vfio-pci.
        QCOMPARE(run.out.split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{"echo " + kCard + " > /sys/bus/pci/drivers/vfio-pci/unbind",
                              "echo > /sys/bus/pci/devices/" + kCard + "/driver_override",
                              "echo " + kCard + " > /sys/bus/pci/drivers_probe"}));
        // An empty line is how an override is cleared, so a single newline is what must be in the
        // file.
        QCOMPARE(m.Read(Machine::Device(kCard) + "driver_override"), QString("\n"));
        QCOMPARE(m.Read("sys/bus/pci/drivers/vfio-pci/unbind"), kCard + "\n");
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains(kCard + " is still bound to vfio-pci"), qPrintable(run.err));
        QVERIFY(m.Read("driverctl.log").isEmpty());
    }

    // Anyone but root is told to use sudo before anything is written.
    void needsRoot_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("bind") << "bind";
        QTest::newRow("unbind") << "unbind";
    }
    void needsRoot()
    {
        QFETCH(QString, command);
        if (!Root())
            QSKIP("dropping to another user needs root");
        Machine m;
        m.Add(kCard, "vfio-pci", 3);
        // The stand-in machine readable by the other user, as a real one is.
        QVERIFY(QFile::setPermissions(m.system().Path("."), QFile::ReadOwner | QFile::WriteOwner |
                                                                QFile::ExeOwner | QFile::ReadOther |
                                                                QFile::ExeOther));
        const QString before = m.Snapshot();
        // The child cannot report through QTest, since its results would be lost with its process.
        // It sends the status and the error text through this pipe, and the parent does the
        // comparing.
        int pipes[2];
        QCOMPARE(pipe(pipes), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(pipes[0]);
            // The group is changed first, because after setuid the process no longer has the right
            // to change it. If either call fails, the child leaves without writing, and the
            // parent's test for "2|" fails on the empty text.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
            const Outcome run = RunTool({command, kCard});
            // Status and message joined by a bar, so a refusal arrives as "2|" followed by the
            // error text.
            const QByteArray text = QByteArray::number(run.status) + "|" + run.err.toUtf8();
            [[maybe_unused]] const ssize_t written =
                write(pipes[1], text.data(), static_cast<size_t>(text.size()));
            // _exit ends the child without running destructors or exit handlers, so its copies of
            // the machine and of the test run are not torn down a second time.
            _exit(0);
        }
        // The parent must give up its own write end, or read would wait for more data after the
        // child has ended.
        close(pipes[1]);
        QByteArray text;
        char buffer[512];
        // Reads until the child closes its end, which gives 0, or until an error gives a negative
        // count. The message may be longer than the buffer, so the pieces are joined.
        for (ssize_t got; (got = read(pipes[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, got);
        close(pipes[0]);
        int status = 0;
        // Waiting comes after reading: a child with more text than the pipe holds would block in
        // write, and a parent already waiting for it would never empty the pipe.
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY2(text.startsWith("2|"), text.constData());
        QVERIFY2(text.contains(command.toUtf8() + " needs root"), text.constData());
        QVERIFY2(text.contains("sudo keldro-cards " + command.toUtf8() + " " + kCard.toUtf8()),
                 text.constData());
        QCOMPARE(m.Snapshot(), before);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included at the
// end because a class with Q_OBJECT that is defined in a source file needs its generated code in
// that same file.
QTEST_GUILESS_MAIN(BindTests)
#include "BindTests.moc"
