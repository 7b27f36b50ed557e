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
// virtio-pci behind it, one IOMMU group; a virtio disk that is swap.
#include "ErrorReport.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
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
#include <sys/ioctl.h>
#include <unistd.h>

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

    void cleanup()
    {
        for (const QString &address : {m_edu, m_bridged})
            if (Driver(address) == VfioPci)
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
    QCoreApplication app(argc, argv);
    CardsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CardsTest.moc"
