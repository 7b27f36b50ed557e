// keldro-cards on the test VM's emulated devices, as a user runs it: list
// finds them, bind takes an unbound edu to vfio-pci and refuses what the
// guest uses (its 9p root, its swap disk, a bridge) and a group that VFIO
// could not take, --group and --persistent, draft's entry read by the
// window, check's verdicts, and the whole way from an unbound card to the
// window. Runs only inside the VM (tests/vm/run-vm.sh), after the other
// programs: it leaves every device as it found it.
//
// Devices: the fourth edu, on the root bus, unbound; a PCI bridge (no
// hot-plug controller) with an unbound edu and a virtio-rng under
// virtio-pci behind it, one IOMMU group; a virtio disk that is swap. For
// what the machine uses in ways no table lists (inUse): virtio disks named
// by serial number, an NVMe controller in a subsystem, two e1000 NICs named
// by MAC address; each case is built before its row and taken down after.
// In a boot of its own (run-vm.sh's serial boot), a PCI serial port that is
// the only console (serialConsole).
#include "ErrorReport.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <cstdio>
#include <fcntl.h>
#include <linux/vfio.h>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace {

const QString Devices = QStringLiteral("/sys/bus/pci/devices/");
const QString VfioPci = QStringLiteral("vfio-pci");
const QString EduIdentification = QStringLiteral("010000ED");

QString Driver(const QString &address)
{
    return testvm::Driver(Devices + address);
}

QString ReadText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// The PCI device a sysfs object hangs below: the last part of its real path
// that is a PCI address.
QString PciAbove(const QString &path)
{
    static const QRegularExpression address(
        QStringLiteral("^[0-9a-f]{4,8}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]$"));
    QString found;
    for (const QString &part : QFileInfo(path).canonicalFilePath().split(u'/'))
        if (address.match(part).hasMatch())
            found = part;
    return found;
}

// What the kernel says of a VFIO group: whether it is viable
// (VFIO_GROUP_GET_STATUS); nothing when its node cannot be opened.
std::optional<bool> KernelViable(const QString &address)
{
    const QString group = QFileInfo(Devices + address + QStringLiteral("/iommu_group"))
                              .canonicalFilePath()
                              .section(u'/', -1);
    const int fd = open(qPrintable(QStringLiteral("/dev/vfio/") + group), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    vfio_group_status status{};
    status.argsz = sizeof status;
    const int result = ioctl(fd, VFIO_GROUP_GET_STATUS, &status);
    close(fd);
    if (result != 0)
        return std::nullopt;
    return (status.flags & VFIO_GROUP_FLAGS_VIABLE) != 0;
}

bool WriteSysfs(const QString &path, const QString &line)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(line.toLatin1()) == line.size();
}

struct Run
{
    int status = -1;
    QString out;
    QString err;
};

// The window mode of this program (--window NAME, the bank in KELDRO_BANK):
// the card named NAME is listed, and its register at offset 0 reads edu's
// identification. A process of its own: the library reads its bank once.
int WindowCheck(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString name = QString::fromLocal8Bit(argv[2]);
    QStringList reports;
    SetErrorReportHook(
        [&reports](const QString &title, const QString &text) { reports << title + u'|' + text; });
    TMainForm form;
    form.show();
    auto *cards = form.findChild<QComboBox *>(QStringLiteral("CardCombo"));
    int found = -1;
    QStringList items;
    for (int card = 0; card < cards->count(); ++card) {
        items << cards->itemText(card);
        if (cards->itemText(card).contains(name))
            found = card;
    }
    if (found < 0) {
        std::fprintf(stderr, "vm-cards: no card named \"%s\" in the window: %s\n", qPrintable(name),
                     qPrintable(items.join(QStringLiteral(" | "))));
        return 1;
    }
    cards->setCurrentIndex(found);
    if (auto *bars = form.findChild<QComboBox *>(QStringLiteral("BARCombo")))
        bars->setCurrentIndex(0);
    form.findChild<QLineEdit *>(QStringLiteral("OffsetEdit"))->setText(QStringLiteral("0"));
    QTest::mouseClick(form.findChild<QAbstractButton *>(QStringLiteral("Read32Button")),
                      Qt::LeftButton);
    const QString read = form.findChild<QLineEdit *>(QStringLiteral("DataEdit"))->text();
    form.close();
    SetErrorReportHook({});
    if (read != EduIdentification || !reports.isEmpty()) {
        std::fprintf(stderr, "vm-cards: \"%s\" read %s at offset 0; reports: %s\n",
                     qPrintable(items[found]), qPrintable(read),
                     qPrintable(reports.join(QStringLiteral(" | "))));
        return 1;
    }
    std::printf("vm-cards: the window lists \"%s\", identification %s\n", qPrintable(items[found]),
                qPrintable(read));
    return 0;
}

// The holder mode of this program (--hold-vfio ADDRESS group|device): holds
// the VFIO group node of the device, or only a descriptor of the device
// itself, the group and container closed, as a program that keeps a device
// does. Says "ready" once it holds it, and holds it until it is ended.
int HoldVfio(const char *address, const QByteArray &what)
{
    const QString group =
        QFileInfo(Devices + QString::fromLatin1(address) + QStringLiteral("/iommu_group"))
            .canonicalFilePath()
            .section(u'/', -1);
    const int groupFd = open(qPrintable(QStringLiteral("/dev/vfio/") + group), O_RDWR | O_CLOEXEC);
    if (groupFd < 0) {
        std::perror("vm-cards: open the VFIO group");
        return 1;
    }
    if (what == "device") {
        int container = open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
        if (container < 0 || ioctl(groupFd, VFIO_GROUP_SET_CONTAINER, &container) != 0 ||
            ioctl(container, VFIO_SET_IOMMU, VFIO_TYPE1_IOMMU) != 0) {
            std::perror("vm-cards: set up the VFIO container");
            return 1;
        }
        if (ioctl(groupFd, VFIO_GROUP_GET_DEVICE_FD, address) < 0) {
            std::perror("vm-cards: get the VFIO device");
            return 1;
        }
        close(groupFd);
        close(container);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;)
        pause();
}

// A process that holds something of a case open (sh -c SCRIPT, or this
// program's --hold-vfio), which prints "ready" once it holds it; ended when
// this object goes.
class Holder
{
public:
    Holder() = default;
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    ~Holder() { End(); }

    bool Start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
        // The state it acts on: the holder's own word that it holds.
        QDeadlineTimer deadline(60000);
        while (!m_process.canReadLine() && m_process.state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            m_process.waitForReadyRead(1000);
        return m_process.canReadLine() && m_process.readLine().trimmed() == "ready";
    }

    qint64 Pid() const { return m_process.processId(); }

    // SIGTERM, on which each lets go, then SIGKILL.
    void End()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            Kill();
    }

    void Kill()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
    }

private:
    QProcess m_process;
};

// The processes other than this one that hold node open (/proc/PID/fd).
QStringList HoldersOf(const QString &node)
{
    QStringList holders;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid == self || pid.toLongLong() == 0)
            continue;
        const QString fds = QStringLiteral("/proc/") + pid + QStringLiteral("/fd/");
        for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System))
            if (QFile::symLinkTarget(fds + fd) == node)
                holders << pid;
    }
    return holders;
}

} // namespace

class CardsTest : public QObject
{
    Q_OBJECT

    QString m_tool;    // keldro-cards beside this program
    QString m_edu;     // the unbound edu on the root bus
    QString m_bridged; // the edu behind the bridge
    QString m_rng;     // the virtio-rng behind the bridge, under virtio-pci
    QString m_bridge;  // the bridge
    QString m_root;    // the virtio-9p device of the guest's root
    QString m_swap;    // the virtio disk that is swap
    QString m_folder;  // this run's private folder for bank files
    bool m_serialBoot = false;
    // The in-use cases' devices by name (DISK_BTRFS, NVME, NIC_BOND, ...):
    // their PCI functions, and their nodes or interfaces for the shell.
    QMap<QString, QString> m_pci;
    QProcessEnvironment m_env;
    QString m_tearDown;             // the running row's, run by cleanup
    QString m_bound, m_boundDriver; // a row's device and its driver, given back by cleanup
    std::unique_ptr<Holder> m_holder;

    Run Cards(const QStringList &arguments, const QProcessEnvironment &environment = {}) const
    {
        QProcess process;
        if (!environment.isEmpty())
            process.setProcessEnvironment(environment);
        process.start(m_tool, arguments);
        process.waitForFinished(120000);
        Run run{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
        // Every run in the log, as a user would have seen it.
        std::printf("$ keldro-cards %s\n%s%s(exit %d)\n", qPrintable(arguments.join(u' ')),
                    qPrintable(run.out), qPrintable(run.err), run.status);
        std::fflush(stdout);
        return run;
    }

    // The window, in a process of its own, on a bank file.
    bool WindowReads(const QString &bank, const QString &name) const
    {
        QProcess window;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KELDRO_BANK"), bank);
        window.setProcessEnvironment(environment);
        window.setProcessChannelMode(QProcess::ForwardedChannels);
        window.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--window"), name});
        return window.waitForFinished(120000) && window.exitStatus() == QProcess::NormalExit &&
               window.exitCode() == 0;
    }

    // list --json: its object of a device.
    QJsonObject Listed(const QString &address) const
    {
        const Run run =
            Cards({QStringLiteral("list"), QStringLiteral("--all"), QStringLiteral("--json")});
        // One document: the devices are an array of it.
        const QJsonArray devices = QJsonDocument::fromJson(run.out.toUtf8())
                                       .object()
                                       .value(QStringLiteral("devices"))
                                       .toArray();
        for (const QJsonValue &device : devices) {
            if (device.toObject().value(QStringLiteral("address")).toString() == address)
                return device.toObject();
        }
        return {};
    }

    // The card's name in the window: the draft's name, or where the
    // hardware database has none, the library's own for the device.
    static QString Name(const QString &draft, const QString &address)
    {
        static const QRegularExpression name(QStringLiteral("(?m)^name = \"([^\"]*)\""));
        const QString given = name.match(draft).captured(1);
        return given.isEmpty() ? QStringLiteral("PCI ") + address : given;
    }

    QString Bank(const QString &file, const QString &text) const
    {
        return testvm::PrivateFile(m_folder, file, text);
    }

    // The cases' devices as they are named now: a rebind renames a disk or
    // an interface, and an interface in another namespace is not here.
    void Lookup()
    {
        m_pci.clear();
        m_env = QProcessEnvironment::systemEnvironment();
        // mdadm makes its own nodes: udev has left the VM.
        m_env.insert(QStringLiteral("MDADM_NO_UDEV"), QStringLiteral("1"));
        const auto name = [this](const QString &key, const QString &value, const QString &sys) {
            m_env.insert(key, value);
            m_pci.insert(key, PciAbove(sys));
        };
        const QString block = QStringLiteral("/sys/class/block/");
        for (const QString &disk : QDir(block).entryList({QStringLiteral("vd*")}, QDir::Dirs)) {
            const QString serial = ReadText(block + disk + QStringLiteral("/serial"));
            if (serial.startsWith(QStringLiteral("corvane-")))
                name(QStringLiteral("DISK_") + serial.mid(8).toUpper().replace(u'-', u'_'),
                     QStringLiteral("/dev/") + disk, block + disk);
        }
        // The namespace's disk hangs under the subsystem, not the controller.
        const QString nvme = QStringLiteral("/sys/class/nvme/");
        const QString subsystems = QStringLiteral("/sys/class/nvme-subsystem/");
        for (const QString &controller : QDir(nvme).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (ReadText(nvme + controller + QStringLiteral("/serial")) !=
                QStringLiteral("corvane-nvme"))
                continue;
            m_pci.insert(QStringLiteral("NVME"), PciAbove(nvme + controller));
            for (const QString &subsystem :
                 QDir(subsystems).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                const QDir folder(subsystems + subsystem);
                if (!folder.exists(controller))
                    continue;
                for (const QString &disk :
                     folder.entryList({QStringLiteral("nvme*n*")}, QDir::Dirs))
                    m_env.insert(QStringLiteral("NVME_NS"), QStringLiteral("/dev/") + disk);
            }
        }
        const QString net = QStringLiteral("/sys/class/net/");
        for (const QString &nic : QDir(net).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString mac = ReadText(net + nic + QStringLiteral("/address"));
            if (mac == QStringLiteral("52:54:00:c0:4a:01"))
                name(QStringLiteral("NIC_BOND"), nic, net + nic);
            else if (mac == QStringLiteral("52:54:00:c0:4a:02"))
                name(QStringLiteral("NIC_NETNS"), nic, net + nic);
        }
        if (const auto watchdog = testvm::Watchdog(QStringLiteral("i6300ESB timer")))
            m_env.insert(QStringLiteral("WATCHDOG"), *watchdog);
        if (const auto softdog = testvm::Watchdog(QStringLiteral("Software Watchdog")))
            m_env.insert(QStringLiteral("SOFTDOG"), *softdog);
        if (const auto esb = testvm::PciDevice(0x8086, 0x25ab, QStringLiteral("i6300ESB timer")))
            m_pci.insert(QStringLiteral("WATCHDOG"), testvm::Address(*esb));
    }

    // A shell command with the cases' names; its output in the log.
    bool Shell(const QString &script) const
    {
        QProcess shell;
        shell.setProcessEnvironment(m_env);
        shell.setProcessChannelMode(QProcess::MergedChannels);
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
        const bool ended = shell.waitForFinished(120000);
        std::printf("# %s\n%s", qPrintable(script), shell.readAll().constData());
        std::fflush(stdout);
        return ended && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    }

    // The names in text ($NAME) as the cases' environment has them.
    QString Expand(QString text) const
    {
        for (const QString &key : m_env.keys())
            text.replace(u'$' + key, m_env.value(key));
        return text;
    }

    // Nothing written to sysfs: the driver and override as they were, no
    // step printed.
    void Untouched(const Run &run, const QString &address, const QString &driver,
                   const QString &override = QStringLiteral("(null)")) const
    {
        QCOMPARE(Driver(address), driver);
        QCOMPARE(ReadText(Devices + address + QStringLiteral("/driver_override")), override);
        QVERIFY2(!run.out.contains(QStringLiteral(" > /sys/")), qPrintable(run.out));
    }

    // Back to no driver, without the tool (for cleanup after a failure).
    static void Release(const QString &address)
    {
        if (!Driver(address).isEmpty())
            WriteSysfs(Devices + address + QStringLiteral("/driver/unbind"), address);
        WriteSysfs(Devices + address + QStringLiteral("/driver_override"), QStringLiteral("\n"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(testvm::Inside());
        m_tool = QCoreApplication::applicationDirPath() + QStringLiteral("/keldro-cards");
        QVERIFY2(QFileInfo(m_tool).isExecutable(), qPrintable(m_tool));
        // The serial boot has its port and the shares, nothing else.
        m_serialBoot = ReadText(QStringLiteral("/proc/cmdline"))
                           .split(u' ')
                           .contains(QStringLiteral("corvane_boot=serial"));
        if (m_serialBoot)
            return;
        for (const QString &folder :
             testvm::PciDevices(testvm::QemuVendor, testvm::EduDevice, QString())) {
            const QString address = testvm::Address(folder);
            (address.startsWith(QStringLiteral("0000:00:")) ? m_edu : m_bridged) = address;
        }
        QVERIFY2(!m_edu.isEmpty() && !m_bridged.isEmpty(), "no unbound edu on each bus");
        m_bridge = QFileInfo(QFileInfo(Devices + m_bridged).canonicalFilePath()).dir().dirName();
        for (const QString &name : QDir(Devices).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (ReadText(Devices + name + QStringLiteral("/vendor")) == QStringLiteral("0x1af4") &&
                !name.startsWith(QStringLiteral("0000:00:")))
                m_rng = name;
        }
        QCOMPARE(Driver(m_rng), QStringLiteral("virtio-pci"));
        m_swap = PciAbove(QStringLiteral("/sys/class/block/vda"));
        QVERIFY2(ReadText(QStringLiteral("/proc/swaps")).contains(QStringLiteral("/dev/vda")),
                 "/dev/vda is not swap");
        for (const QString &name : QDir(QStringLiteral("/sys/bus/virtio/devices"))
                                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QString folder = QStringLiteral("/sys/bus/virtio/devices/") + name;
            if (ReadText(folder + QStringLiteral("/mount_tag")).remove(QChar(0)) ==
                QStringLiteral("hostroot"))
                m_root = PciAbove(folder);
        }
        QVERIFY(!m_swap.isEmpty() && !m_root.isEmpty());
        m_folder = QStringLiteral("/tmp/corvane-cards-%1").arg(QCoreApplication::applicationPid());
        std::printf("edu %s, behind bridge %s: edu %s and virtio-rng %s; swap %s, root %s\n",
                    qPrintable(m_edu), qPrintable(m_bridge), qPrintable(m_bridged),
                    qPrintable(m_rng), qPrintable(m_swap), qPrintable(m_root));
    }

    void init()
    {
        if (!m_serialBoot)
            Lookup();
    }

    void cleanup()
    {
        m_holder.reset();
        if (!m_tearDown.isEmpty())
            Shell(std::exchange(m_tearDown, QString()));
        // A device that a refusal should have kept goes back to its driver.
        if (!m_bound.isEmpty() && Driver(m_bound) != m_boundDriver) {
            Release(m_bound);
            WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), m_bound);
        }
        m_bound.clear();
        if (m_serialBoot)
            return;
        for (const QString &address : {m_edu, m_bridged})
            if (Driver(address) == VfioPci || Driver(address) == QStringLiteral("pci-stub"))
                Release(address);
        if (Driver(m_rng) != QStringLiteral("virtio-pci")) {
            Release(m_rng);
            WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), m_rng);
        }
    }

    // What QEMU gives: edu a 1 MiB memory BAR 0 and MSI; pci-testdev a
    // memory and an I/O BAR; the i6300esb a 16-byte memory BAR; and the two
    // kernel watchdogs.
    void list()
    {
        const Run run = Cards({QStringLiteral("list"), QStringLiteral("--json")});
        QCOMPARE(run.status, 0);
        QList<QJsonObject> edu, testDev, esb, watchdogs;
        // One document: the devices and the watchdogs are its arrays.
        const QJsonObject document = QJsonDocument::fromJson(run.out.toUtf8()).object();
        QJsonArray entries = document.value(QStringLiteral("devices")).toArray();
        for (const QJsonValue watchdog : document.value(QStringLiteral("watchdogs")).toArray())
            entries.append(watchdog);
        for (const QJsonValue entry : entries) {
            const QJsonObject object = entry.toObject();
            const QString ids = object.value(QStringLiteral("vendor")).toString() + u':' +
                                object.value(QStringLiteral("device")).toString();
            if (ids == QStringLiteral("0x1234:0x11e8"))
                edu << object;
            else if (ids == QStringLiteral("0x1b36:0x0005"))
                testDev << object;
            else if (ids == QStringLiteral("0x8086:0x25ab"))
                esb << object;
            else if (object.value(QStringLiteral("type")).toString() == QStringLiteral("watchdog"))
                watchdogs << object;
        }
        QCOMPARE(edu.size(), 5);
        QCOMPARE(testDev.size(), 2);
        QCOMPARE(esb.size(), 1);
        QCOMPARE(watchdogs.size(), 2);
        const auto bars = [](const QJsonObject &object) {
            QStringList text;
            for (const QJsonValue bar : object.value(QStringLiteral("bars")).toArray()) {
                const QJsonObject b = bar.toObject();
                text << QStringLiteral("%1:%2:%3")
                            .arg(b.value(QStringLiteral("index")).toInt())
                            .arg(b.value(QStringLiteral("kind")).toString())
                            .arg(b.value(QStringLiteral("size")).toInteger());
            }
            return text.join(u' ');
        };
        const auto interrupts = [](const QJsonObject &object, const char *key) {
            return object.value(QStringLiteral("interrupts"))
                .toObject()
                .value(QLatin1StringView(key));
        };
        for (const QJsonObject &object : edu) {
            QCOMPARE(bars(object), QStringLiteral("0:memory:1048576"));
            QVERIFY(interrupts(object, "msi_vectors").toInt() >= 1);
        }
        for (const QJsonObject &object : testDev) {
            const QString text = bars(object);
            QVERIFY2(text.contains(QStringLiteral(":memory:")) &&
                         text.contains(QStringLiteral(":io:")),
                     qPrintable(text));
        }
        // QEMU's i6300esb raises no PCI interrupt at all.
        QCOMPARE(bars(esb.first()), QStringLiteral("0:memory:16"));
        QCOMPARE(interrupts(esb.first(), "intx_pin").toString(), QStringLiteral("none"));
        QCOMPARE(interrupts(esb.first(), "msi_vectors").toInt(), 0);
        QCOMPARE(interrupts(esb.first(), "msix_vectors").toInt(), 0);
        // Bound or not, each edu's driver as sysfs has it.
        for (const QJsonObject &object : edu)
            QCOMPARE(object.value(QStringLiteral("driver")).toString(),
                     Driver(object.value(QStringLiteral("address")).toString()));
    }

    // An unbound edu onto vfio-pci, each step as typed, and back to none.
    void bindAndUnbind()
    {
        const Run bind = Cards({QStringLiteral("bind"), m_edu});
        QCOMPARE(bind.status, 0);
        QCOMPARE(Driver(m_edu), VfioPci);
        QVERIFY(bind.out.contains(
            QStringLiteral("echo vfio-pci > /sys/bus/pci/devices/%1/driver_override").arg(m_edu)));
        QVERIFY(
            bind.out.contains(QStringLiteral("echo %1 > /sys/bus/pci/drivers_probe").arg(m_edu)));
        QVERIFY(QFileInfo::exists(QStringLiteral("/dev/vfio/") +
                                  QFileInfo(Devices + m_edu + QStringLiteral("/iommu_group"))
                                      .canonicalFilePath()
                                      .section(u'/', -1)));
        const Run unbind = Cards({QStringLiteral("unbind"), m_edu});
        QCOMPARE(unbind.status, 0);
        QCOMPARE(Driver(m_edu), QString());
        QCOMPARE(ReadText(Devices + m_edu + QStringLiteral("/driver_override")),
                 QStringLiteral("(null)"));
    }

    // What the guest uses is refused, named, and keeps its driver.
    void refusals_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("said");
        QTest::newRow("9p root") << QStringLiteral("root") << QStringLiteral("root file system");
        QTest::newRow("swap disk")
            << QStringLiteral("swap") << QStringLiteral("vda is in use as swap");
        QTest::newRow("bridge") << QStringLiteral("bridge") << QStringLiteral("it is a bridge");
    }
    void refusals()
    {
        QFETCH(QString, which);
        QFETCH(QString, said);
        const QString address = which == QStringLiteral("root")   ? m_root
                                : which == QStringLiteral("swap") ? m_swap
                                                                  : m_bridge;
        const QString driver = Driver(address);
        const Run run = Cards({QStringLiteral("bind"), address});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains(said), qPrintable(run.err));
        QCOMPARE(Driver(address), driver);
        QCOMPARE(ReadText(Devices + address + QStringLiteral("/driver_override")),
                 QStringLiteral("(null)"));
    }

    // What the machine uses where no table of mounts or holders shows it:
    // refused with the holder named, nothing written. Each row builds its
    // case (set-up, or a holding process that says "ready") and cleanup
    // takes it down.
    void inUse_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("setUp");
        QTest::addColumn<QString>("holder");
        QTest::addColumn<QString>("tearDown");
        QTest::addColumn<QStringList>("said"); // $HOLDER: the holder's PID
        const QString btrfs = QStringLiteral("/tmp/corvane-btrfs");
        QTest::newRow("btrfs with a swap file")
            << QStringLiteral("DISK_BTRFS")
            << QStringLiteral(
                   "mkfs.btrfs -f -q $DISK_BTRFS && mkdir -p %1 && mount $DISK_BTRFS %1 &&"
                   " btrfs -q filesystem mkswapfile --size 8m %1/swap && swapon %1/swap")
                   .arg(btrfs)
            << QString() << QStringLiteral("swapoff %1/swap; umount %1").arg(btrfs)
            << QStringList{QStringLiteral("is a device of the btrfs file system"), btrfs};
        QTest::newRow("disk under a mounted loop device")
            << QStringLiteral("DISK_LOOP")
            << QStringLiteral("losetup /dev/loop7 $DISK_LOOP && mkfs.ext4 -q /dev/loop7 &&"
                              " mkdir -p /tmp/corvane-loop && mount /dev/loop7 /tmp/corvane-loop")
            << QString() << QStringLiteral("umount /tmp/corvane-loop; losetup -d /dev/loop7")
            << QStringList{QStringLiteral("loop7 is a loop device over $DISK_LOOP"),
                           QStringLiteral("mounted at /tmp/corvane-loop")};
        // Each member's own function, the other one elsewhere.
        const QString raid = QStringLiteral(
            "mdadm --create /dev/md127 --run --quiet --level=1 --raid-devices=2 --metadata=1.2"
            " --assume-clean $DISK_MD_A $DISK_MD_B");
        const QString unraid = QStringLiteral(
            "mdadm --stop /dev/md127; mdadm --zero-superblock $DISK_MD_A $DISK_MD_B");
        for (const char *member : {"DISK_MD_A", "DISK_MD_B"})
            QTest::addRow("RAID1 member %s", member)
                << QString::fromLatin1(member) << raid << QString() << unraid
                << QStringList{QStringLiteral("is held by md127")};
        QTest::newRow("NVMe namespace under native multipath, mounted")
            << QStringLiteral("NVME")
            << QStringLiteral(
                   "readlink -f /sys/class/block/${NVME_NS#/dev/} | grep -q /nvme-subsystem/ &&"
                   " mkfs.ext4 -q -F $NVME_NS && mkdir -p /tmp/corvane-nvme &&"
                   " mount $NVME_NS /tmp/corvane-nvme")
            << QString() << QStringLiteral("umount /tmp/corvane-nvme")
            << QStringList{QStringLiteral("mounted at /tmp/corvane-nvme")};
        // It pets until told to stop, then closes with the magic character.
        QTest::newRow("i6300esb held open by a petting process")
            << QStringLiteral("WATCHDOG")
            << QStringLiteral("echo \"its sysfs device: $(readlink -f "
                              "/sys/class/watchdog/${WATCHDOG#/dev/})\"")
            << QStringLiteral(
                   "exec 3>$WATCHDOG && trap 'printf V >&3; exit 0' TERM && echo ready &&"
                   " while :; do printf . >&3; sleep 1; done")
            << QString()
            << QStringList{QStringLiteral("process $HOLDER (sh) holds $WATCHDOG open"),
                           QStringLiteral("is active"),
                           QStringLiteral("the driver's module i6300esb is held")};
        QTest::newRow("disk held open by a process")
            << QStringLiteral("DISK_HELD") << QString()
            << QStringLiteral("exec 3<$DISK_HELD && echo ready && exec sleep 100000") << QString()
            << QStringList{QStringLiteral("process $HOLDER (sleep) holds $DISK_HELD open")};
        QTest::newRow("NIC down, enslaved to a bond that is up")
            << QStringLiteral("NIC_BOND")
            << QStringLiteral(
                   "ip link add corvane-bond type bond mode active-backup &&"
                   " ip link set $NIC_BOND master corvane-bond && ip link set corvane-bond up &&"
                   " ip link set $NIC_BOND down && ! ip link show $NIC_BOND up | grep -q .")
            << QString() << QStringLiteral("ip link del corvane-bond")
            << QStringList{QStringLiteral("$NIC_BOND is below corvane-bond")};
        QTest::newRow("interface moved into another network namespace")
            << QStringLiteral("NIC_NETNS")
            << QStringLiteral("ip netns add corvane && ip link set $NIC_NETNS netns corvane")
            << QString()
            << QStringLiteral("ip -n corvane link set $NIC_NETNS netns 1; ip netns del corvane")
            << QStringList{QStringLiteral("serves no network interface in this network namespace")};
    }
    void inUse()
    {
        QFETCH(QString, device);
        QFETCH(QString, setUp);
        QFETCH(QString, holder);
        QFETCH(QString, tearDown);
        QFETCH(QStringList, said);
        const QString address = m_pci.value(device);
        QVERIFY2(!address.isEmpty(), qPrintable(device + QStringLiteral(" not found")));
        m_tearDown = tearDown;
        if (!setUp.isEmpty())
            QVERIFY2(Shell(setUp), "the case could not be built");
        QString pid;
        if (!holder.isEmpty()) {
            m_holder = std::make_unique<Holder>();
            QVERIFY2(
                m_holder->Start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), holder}, m_env),
                "the holder did not start");
            pid = QString::number(m_holder->Pid());
        }
        const QString driver = Driver(address);
        QVERIFY(!driver.isEmpty());
        m_bound = address;
        m_boundDriver = driver;
        const Run run = Cards({QStringLiteral("bind"), address});
        QCOMPARE(run.status, 2);
        for (QString text : said) {
            text = Expand(text.replace(QStringLiteral("$HOLDER"), pid));
            QVERIFY2(run.err.contains(text),
                     qPrintable(text + QStringLiteral(" not in: ") + run.err));
        }
        Untouched(run, address, driver);
    }

    // What nothing uses is bound and given back: a disk no process holds
    // (once none does, a brief open by anyone being no use of it), an
    // interface that is down, and the i6300esb closed and stopped while
    // softdog, which this kernel ties to no device either, runs held open.
    void controls_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("holder"); // what runs meanwhile; says "ready"
        QTest::newRow("idle disk")
            << QStringLiteral("DISK_IDLE") << QStringLiteral("$DISK_IDLE") << QString();
        QTest::newRow("NIC that is down") << QStringLiteral("NIC_BOND") << QString() << QString();
        QTest::newRow("i6300esb idle while softdog runs held open")
            << QStringLiteral("WATCHDOG") << QStringLiteral("$WATCHDOG")
            << QStringLiteral(
                   "soft=/sys/class/watchdog/${SOFTDOG#/dev/} &&"
                   " readlink -f $soft | grep -q '^/sys/devices/virtual/' && exec 3>$SOFTDOG &&"
                   " grep -qx active $soft/state && trap 'printf V >&3; exit 0' TERM &&"
                   " echo ready && while :; do printf . >&3; sleep 1; done");
    }
    void controls()
    {
        QFETCH(QString, device);
        QFETCH(QString, node);
        QFETCH(QString, holder);
        const QString address = m_pci.value(device);
        QVERIFY2(!address.isEmpty(), qPrintable(device + QStringLiteral(" not found")));
        if (!holder.isEmpty()) {
            m_holder = std::make_unique<Holder>();
            QVERIFY2(
                m_holder->Start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), holder}, m_env),
                "the holder did not start");
        }
        const QString driver = Driver(address);
        if (!node.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(HoldersOf(Expand(node)).isEmpty(), 60000);
        const Run bind = Cards({QStringLiteral("bind"), address});
        QCOMPARE(bind.status, 0);
        QCOMPARE(Driver(address), VfioPci);
        const Run unbind = Cards({QStringLiteral("unbind"), address});
        QCOMPARE(unbind.status, 0);
        QCOMPARE(Driver(address), driver);
        // Back as it was, under its name, for the rows after it.
        QTRY_VERIFY_WITH_TIMEOUT((Lookup(), m_pci.value(device) == address), 60000);
    }

    // unbind while a process holds the device on vfio-pci, by its group
    // node or by a device descriptor alone: refused before its first write,
    // which would block until the holder lets go. Should it write all the
    // same, the holder is ended so that the write returns.
    void unbindHeld_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("said");
        QTest::newRow("group node")
            << QStringLiteral("group") << QStringLiteral(" holds /dev/vfio/");
        QTest::newRow("device descriptor")
            << QStringLiteral("device") << QStringLiteral(" holds a VFIO device descriptor");
    }
    void unbindHeld()
    {
        QFETCH(QString, what);
        QFETCH(QString, said);
        QCOMPARE(Cards({QStringLiteral("bind"), m_edu}).status, 0);
        m_holder = std::make_unique<Holder>();
        QVERIFY2(m_holder->Start(QCoreApplication::applicationFilePath(),
                                 {QStringLiteral("--hold-vfio"), m_edu, what},
                                 QProcessEnvironment::systemEnvironment()),
                 "the holder did not start");
        const QString pid = QString::number(m_holder->Pid());
        QProcess unbind;
        unbind.start(m_tool, {QStringLiteral("unbind"), m_edu});
        // Well inside QtTest's own time-out, which would leave the holder
        // and the write as they are.
        if (!unbind.waitForFinished(30000)) {
            m_holder->Kill();
            unbind.waitForFinished(60000);
            QFAIL("unbind wrote to the driver while the device was held, and blocked until the "
                  "holder was ended");
        }
        const Run run{unbind.exitCode(), QString::fromUtf8(unbind.readAllStandardOutput()),
                      QString::fromUtf8(unbind.readAllStandardError())};
        std::printf("$ keldro-cards unbind %s\n%s%s(exit %d)\n", qPrintable(m_edu),
                    qPrintable(run.out), qPrintable(run.err), run.status);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains(QStringLiteral("process ") + pid + QStringLiteral(" (")) &&
                     run.err.contains(said),
                 qPrintable(run.err));
        Untouched(run, m_edu, VfioPci, VfioPci);
        m_holder.reset();
        QCOMPARE(Cards({QStringLiteral("unbind"), m_edu}).status, 0);
        QCOMPARE(Driver(m_edu), QString());
    }

    // A bind whose probe fails on this kernel, though every check passes:
    // uio_pci_generic, whose driver takes the default DMA domain, cannot
    // have a device of a group that a VFIO user owns (a process keeps a
    // descriptor of the other member, the group closed). The bridged edu,
    // on pci-stub, must come back to it, its override as it was.
    void failedProbeUndone()
    {
        const QString stub = QStringLiteral("pci-stub");
        QVERIFY(WriteSysfs(Devices + m_rng + QStringLiteral("/driver/unbind"), m_rng));
        for (const QString &address : {m_rng, m_bridged}) {
            QVERIFY(WriteSysfs(Devices + address + QStringLiteral("/driver_override"),
                               address == m_rng ? VfioPci : stub));
            QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), address));
        }
        QCOMPARE(Driver(m_rng), VfioPci);
        QCOMPARE(Driver(m_bridged), stub);
        m_holder = std::make_unique<Holder>();
        QVERIFY2(m_holder->Start(QCoreApplication::applicationFilePath(),
                                 {QStringLiteral("--hold-vfio"), m_rng, QStringLiteral("device")},
                                 QProcessEnvironment::systemEnvironment()),
                 "the holder did not start");
        const Run run = Cards({QStringLiteral("bind"), QStringLiteral("--uio"),
                               QStringLiteral("--no-isolation"), m_bridged});
        QCOMPARE(run.status, 1);
        QVERIFY2(run.err.contains(QStringLiteral("the bind to uio_pci_generic was undone: ") +
                                  m_bridged + QStringLiteral(" is bound to pci-stub again")),
                 qPrintable(run.err));
        QCOMPARE(Driver(m_bridged), stub);
        QCOMPARE(ReadText(Devices + m_bridged + QStringLiteral("/driver_override")), stub);
    }

    // In the serial boot: the PCI port that is the only console is refused,
    // and keeps its driver.
    void serialConsole()
    {
        if (!m_serialBoot)
            QSKIP("the PCI serial console is the serial boot's");
        QString console;
        for (const QString &line : ReadText(QStringLiteral("/proc/consoles")).split(u'\n'))
            if (line.startsWith(QStringLiteral("ttyS")))
                console = line.section(u' ', 0, 0);
        QVERIFY2(!console.isEmpty(), "no serial console");
        const QString address =
            PciAbove(QStringLiteral("/sys/class/tty/") + console + QStringLiteral("/device"));
        QVERIFY2(!address.isEmpty(), qPrintable(console + QStringLiteral(" is not a PCI port")));
        const QString driver = Driver(address);
        QVERIFY(!driver.isEmpty());
        const Run run = Cards({QStringLiteral("bind"), address});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains(QStringLiteral("its serial port ") + console +
                                  QStringLiteral(" is a kernel console")),
                 qPrintable(run.err));
        Untouched(run, address, driver);
    }

    // The bridge's group: the edu alone is refused with the virtio-rng
    // named; list's verdict on the group is the kernel's, before and after
    // --group binds both.
    void bridgeGroup()
    {
        const Run alone = Cards({QStringLiteral("bind"), m_bridged});
        QCOMPARE(alone.status, 2);
        QVERIFY2(alone.err.contains(m_rng + QStringLiteral(" (virtio-pci)")),
                 qPrintable(alone.err));
        QCOMPARE(Driver(m_bridged), QString());
        QCOMPARE(Driver(m_rng), QStringLiteral("virtio-pci"));

        // By hand, as a user might: the group node appears, not viable.
        QVERIFY(WriteSysfs(Devices + m_bridged + QStringLiteral("/driver_override"), VfioPci));
        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), m_bridged));
        QCOMPARE(Driver(m_bridged), VfioPci);
        QCOMPARE(KernelViable(m_bridged), std::optional<bool>(false));
        QCOMPARE(Listed(m_bridged).value(QStringLiteral("group_viable")).toBool(true), false);

        const Run group = Cards({QStringLiteral("bind"), QStringLiteral("--group"), m_bridged});
        QCOMPARE(group.status, 0);
        QCOMPARE(Driver(m_bridged), VfioPci);
        QCOMPARE(Driver(m_rng), VfioPci);
        QCOMPARE(Driver(m_bridge), QString());
        QCOMPARE(KernelViable(m_bridged), std::optional<bool>(true));
        QCOMPARE(Listed(m_bridged).value(QStringLiteral("group_viable")).toBool(false), true);

        // unbind gives each back to the kernel's choice: virtio-pci, none.
        QCOMPARE(Cards({QStringLiteral("unbind"), m_rng}).status, 0);
        QCOMPARE(Driver(m_rng), QStringLiteral("virtio-pci"));
        QCOMPARE(Cards({QStringLiteral("unbind"), m_bridged}).status, 0);
        QCOMPARE(Driver(m_bridged), QString());
    }

    // driverctl records the override; unbind removes it, with no driver to
    // take the card (where driverctl's own unset-override would fail).
    void persistent()
    {
        const QString saved = QStringLiteral("/etc/driverctl.d/pci-") + m_edu;
        const Run bind = Cards({QStringLiteral("bind"), QStringLiteral("--persistent"), m_edu});
        QCOMPARE(bind.status, 0);
        QVERIFY(bind.out.contains(QStringLiteral("driverctl set-override %1 vfio-pci").arg(m_edu)));
        QCOMPARE(Driver(m_edu), VfioPci);
        QCOMPARE(ReadText(saved), VfioPci);
        const Run unbind = Cards({QStringLiteral("unbind"), m_edu});
        QCOMPARE(unbind.status, 0);
        QVERIFY(unbind.out.contains(
            QStringLiteral("driverctl --noprobe unset-override %1").arg(m_edu)));
        QVERIFY(!QFileInfo::exists(saved));
        QCOMPARE(Driver(m_edu), QString());
        QCOMPARE(ReadText(Devices + m_edu + QStringLiteral("/driver_override")),
                 QStringLiteral("(null)"));
    }

    // driverctl that cannot write its record fails the bind: the edu back
    // on no driver, no override, no record.
    void persistentFailure()
    {
        const QString records = QStringLiteral("/etc/driverctl.d");
        m_tearDown = QStringLiteral("mount -o remount,rw ") + records;
        QVERIFY(Shell(QStringLiteral("mount -o remount,ro ") + records));
        const Run bind = Cards({QStringLiteral("bind"), QStringLiteral("--persistent"), m_edu});
        QCOMPARE(bind.status, 1);
        QVERIFY2(bind.err.contains(QStringLiteral("the bind to vfio-pci was undone: ") + m_edu +
                                   QStringLiteral(" is bound to no driver again")),
                 qPrintable(bind.err));
        QVERIFY2(!bind.out.contains(QStringLiteral("driverctl restores that at boot")),
                 qPrintable(bind.out));
        QCOMPARE(Driver(m_edu), QString());
        QCOMPARE(ReadText(Devices + m_edu + QStringLiteral("/driver_override")),
                 QStringLiteral("(null)"));
        QVERIFY(!QFileInfo::exists(records + QStringLiteral("/pci-") + m_edu));
    }

    // draft's entry of the bound edu, as it stands, read by the window.
    void draftToWindow()
    {
        QCOMPARE(Cards({QStringLiteral("bind"), m_edu}).status, 0);
        const Run draft = Cards({QStringLiteral("draft"), m_edu});
        QCOMPARE(draft.status, 0);
        const QString name = Name(draft.out, m_edu);
        const QString bank = Bank(QStringLiteral("draft.toml"), draft.out);
        QVERIFY(!bank.isEmpty());
        QVERIFY(WindowReads(bank, name));
        QCOMPARE(Cards({QStringLiteral("unbind"), m_edu}).status, 0);
    }

    // check's verdicts, each with its fix: an unbound card, a group that is
    // not viable, a region the card lacks (exit status 1); the working bank
    // (0).
    void check()
    {
        QCOMPARE(Cards({QStringLiteral("bind"), m_edu}).status, 0);
        const Run draft = Cards({QStringLiteral("draft"), m_edu});
        QCOMPARE(draft.status, 0);
        const QString bank = Bank(QStringLiteral("check.toml"), draft.out);
        const Run working = Cards({QStringLiteral("check"), bank});
        QCOMPARE(working.status, 0);

        // ports in a BAR edu lacks.
        QString missingText = draft.out;
        missingText.replace(QRegularExpression(QStringLiteral("(?m)^ports = .*$")),
                            QStringLiteral("ports = \"bar2\""));
        const Run missing =
            Cards({QStringLiteral("check"), Bank(QStringLiteral("missing.toml"), missingText)});
        QCOMPARE(missing.status, 1);
        QVERIFY2(missing.out.contains(QStringLiteral("bar2")) &&
                     missing.out.contains(QStringLiteral("fix: the card has BAR0")),
                 qPrintable(missing.out));

        QCOMPARE(Cards({QStringLiteral("unbind"), m_edu}).status, 0);
        const Run unbound = Cards({QStringLiteral("check"), bank});
        QCOMPARE(unbound.status, 1);
        QVERIFY2(unbound.out.contains(QStringLiteral("fix: sudo keldro-cards bind ") + m_edu),
                 qPrintable(unbound.out));

        // The bridged edu on vfio-pci beside the virtio-rng on virtio-pci.
        QVERIFY(WriteSysfs(Devices + m_bridged + QStringLiteral("/driver_override"), VfioPci));
        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), m_bridged));
        const Run bridgedDraft = Cards({QStringLiteral("draft"), m_bridged});
        QCOMPARE(bridgedDraft.status, 0);
        const Run group =
            Cards({QStringLiteral("check"), Bank(QStringLiteral("group.toml"), bridgedDraft.out)});
        QCOMPARE(group.status, 1);
        QVERIFY2(group.out.contains(m_rng) && group.out.contains(QStringLiteral("not viable")) &&
                     group.out.contains(QStringLiteral("fix: sudo keldro-cards bind --group ")),
                 qPrintable(group.out));
        Release(m_bridged);
    }

    // The whole way, with the companion's commands alone: list shows the edu
    // unbound, bind, draft --append to the user's bank, check, the window.
    void wholeWay()
    {
        QVERIFY(Listed(m_edu).value(QStringLiteral("driver")).isNull());
        QCOMPARE(Cards({QStringLiteral("bind"), m_edu}).status, 0);
        const QString bank =
            Bank(QStringLiteral("bank.toml"), QStringLiteral("# The lab's cards.\n"));
        QVERIFY(!bank.isEmpty());
        const Run append =
            Cards({QStringLiteral("draft"), QStringLiteral("--append"), bank, m_edu});
        QCOMPARE(append.status, 0);
        QFile file(bank);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString name = Name(QString::fromUtf8(file.readAll()), m_edu);
        QCOMPARE(Cards({QStringLiteral("check"), bank}).status, 0);
        QVERIFY(WindowReads(bank, name));
        QCOMPARE(Cards({QStringLiteral("unbind"), m_edu}).status, 0);
    }
};

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    if (argc >= 3 && QByteArray(argv[1]) == "--window")
        return WindowCheck(argc, argv);
    if (argc >= 4 && QByteArray(argv[1]) == "--hold-vfio")
        return HoldVfio(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    CardsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CardsTest.moc"
