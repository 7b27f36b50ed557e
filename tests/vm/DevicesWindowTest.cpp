// The real window, offscreen, on a bank file of the test VM's emulated
// devices: three edu (memory BAR, interrupts), one bound to uio_pci_generic
// and two to vfio-pci (INTx and MSI), pci-testdev (I/O BAR), the i6300esb
// and softdog watchdogs, and an e1000e bound to vfio-pci for MSI-X. Runs only inside the VM
// (tests/vm/run-vm.sh); its second boot, with the kernel in lockdown, runs the VFIO cards'
// functions and uioUnderLockdown alone.
#include "CardModel.h"
#include "Edition.h"
#include "ErrorReport.h"
#include "IRQThreadUnit.h"
#include "KELDRO.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <keldro/Control.h>
#include <memory>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace {

// The bank file's cards, in its order.
constexpr int Edu = 0;
constexpr int TestDev = 1;
constexpr int Esb = 2;
constexpr int Soft = 3;
constexpr int VfioIntx = 4;
constexpr int VfioMsi = 5;
constexpr int VfioTestDev = 6;
constexpr int E1000e = 7;
constexpr int Cards = 8;

const QString Aborted = QStringLiteral("IRQ request aborted.");
const QString DriverError =
    QStringLiteral("Some error occurred in the driver. IRQ request aborted.");
const QString TimedOut = QStringLiteral("Watchdog timed out.");

// An edu as a change-of-state card of one port group (0x4A10), so that both
// detections run on it; its interrupt status bytes are ports A, B, C.
QString EduCard(const QString &address, const QString &name, int base, const QString &interrupts)
{
    return QStringLiteral(R"([[card]]
pci = "%1"
name = "%2"
device = 0x4A10
base = 0x%3
ports = "bar0"
bars = ["bar0", "bar0", "bar0"]
interrupts = "%4"
acknowledge = [ { region = "bar0", read = 0x24, write = 0x64, width = 32 } ]
cos_region = "bar0"
cos_ports = [0x24, 0x25, 0x26]
)")
        .arg(address, name, QString::number(base, 16), interrupts);
}

// The e1000e with its interrupt cause register as the acknowledge: read,
// which clears it, then written back, which clears the bits written.
QString E1000eCard(const QString &address, const QString &interrupts)
{
    return QStringLiteral(R"([[card]]
pci = "%1"
name = "e1000e"
base = 0x5000
ports = "bar0"
bars = ["bar0", "bar0", "bar0"]
interrupts = "%2"
acknowledge = [ { region = "bar0", read = 0xC0, write = 0xC0 } ]
)")
        .arg(address, interrupts);
}

QString BankText(const QString &edu, const QString &testDev, const QString &esb,
                 const QString &soft, const QStringList &vfioEdu, const QString &vfioTestDev,
                 const QString &e1000e, const QString &e1000eInterrupts = QStringLiteral("msix"))
{
    // "uio", the earlier name of "intx", on the edu of uio_pci_generic.
    return EduCard(edu, QStringLiteral("edu"), 0x2000, QStringLiteral("uio")) +
           QStringLiteral(R"(

[[card]]
pci = "%1"
name = "pci-testdev"
ports = "io"
interrupts = "none"

[[card]]
watchdog = "%2"
name = "i6300esb"
base = 0x2A0
accept_restart = true

[[card]]
watchdog = "%3"
name = "softdog"
base = 0x2C0
accept_restart = true

)")
               .arg(testDev, esb, soft) +
           EduCard(vfioEdu[0], QStringLiteral("edu vfio intx"), 0x3000, QStringLiteral("intx")) +
           u'\n' +
           EduCard(vfioEdu[1], QStringLiteral("edu vfio msi"), 0x4000, QStringLiteral("msi")) +
           QStringLiteral(R"(
[[card]]
pci = "%1"
name = "pci-testdev vfio"
ports = "io"
interrupts = "none"

)")
               .arg(vfioTestDev) +
           E1000eCard(e1000e, e1000eInterrupts);
}

// Writes a line to a sysfs file, as binding and unbinding a driver take it.
bool WriteSysfs(const QString &path, const QString &line)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(line.toLatin1()) == line.size();
}

// A sysfs write that may block (vfio-pci's unbind waits until the device is
// let go of), on a thread of its own; left behind should it never end.
class BlockingWrite
{
public:
    BlockingWrite(const QString &path, const QString &line) : m_state(std::make_shared<State>())
    {
        std::thread([state = m_state, path, line] {
            state->written = WriteSysfs(path, line);
            state->done = true;
        }).detach();
    }
    bool Done() const { return m_state->done; }
    bool Written() const { return m_state->written; }

private:
    struct State
    {
        std::atomic<bool> done = false;
        std::atomic<bool> written = false;
    };
    std::shared_ptr<State> m_state;
};

// Whether this process maps a file whose path holds part ("0000:00:04.0/resource0").
bool Mapped(const QString &part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(part.toLatin1());
}

// A fresh process of this program (main's --read32) reads the 32-bit word
// at offset of a memory BAR's sysfs resource file; nothing when it cannot.
std::optional<uint32_t> ReadInFreshProcess(const QString &resource, uint32_t offset)
{
    QProcess reader;
    reader.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--read32"), resource, QString::number(offset)});
    if (!reader.waitForFinished(30000) || reader.exitStatus() != QProcess::NormalExit ||
        reader.exitCode() != 0)
        return std::nullopt;
    bool ok = false;
    const uint32_t value = reader.readAllStandardOutput().trimmed().toUInt(&ok, 16);
    return ok ? std::optional(value) : std::nullopt;
}

// main's --read32: maps the resource file's first page and prints the word.
int PrintMappedWord(const char *resource, const char *offset)
{
    const long at = std::strtol(offset, nullptr, 0);
    const int fd = ::open(resource, O_RDWR | O_CLOEXEC);
    void *mapped = fd < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED || at < 0 || at > 4092 || at % 4 != 0) {
        std::perror(resource);
        return 1;
    }
    const auto *word =
        reinterpret_cast<const volatile uint32_t *>(static_cast<const char *>(mapped) + at);
    std::printf("%08X\n", static_cast<unsigned>(*word));
    munmap(mapped, 4096);
    ::close(fd);
    return 0;
}

// The kernel's lockdown state line ("[none] integrity confidentiality");
// empty without securityfs.
QString LockdownState()
{
    QFile file(QStringLiteral("/sys/kernel/security/lockdown"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                          : QString();
}

// The words of the kernel's command line.
QStringList KernelCommandLine()
{
    QFile file(QStringLiteral("/proc/cmdline"));
    return file.open(QIODevice::ReadOnly)
               ? QString::fromLatin1(file.readAll()).split(u' ', Qt::SkipEmptyParts)
               : QStringList();
}

// Whether the kernel refuses user-space PCI access: then uio_pci_generic
// serves no memory BAR, and only the VFIO cards can work.
bool LockedDown()
{
    const QString state = LockdownState();
    return state.contains(QLatin1StringView("[integrity]")) ||
           state.contains(QLatin1StringView("[confidentiality]"));
}

// The journal's device faults of the device that contain every one of the
// texts.
qsizetype DeviceFaults(const QString &address, const QStringList &texts)
{
    const std::vector<keldro::Call> calls = keldro::Journal();
    return std::count_if(calls.begin(), calls.end(), [&](const keldro::Call &call) {
        const QString args = QString::fromStdString(call.args);
        return call.function == "DeviceFault" && args.startsWith(address + u':') &&
               std::all_of(texts.begin(), texts.end(),
                           [&](const QString &text) { return args.contains(text); });
    });
}

QList<TIRQThread *> Workers()
{
    return QCoreApplication::instance()->findChildren<TIRQThread *>(Qt::FindDirectChildrenOnly);
}

bool AllWorkersFinished()
{
    const QList<TIRQThread *> workers = Workers();
    return std::all_of(workers.begin(), workers.end(),
                       [](const TIRQThread *worker) { return worker->isFinished(); });
}

class Window
{
public:
    Window()
    {
        SetErrorReportHook(
            [this](const QString &title, const QString &text) { Reports << title + u'|' + text; });
        Form = std::make_unique<TMainForm>();
        Form->show();
    }
    ~Window()
    {
        if (Form)
            Form->close();
        AbortAll();
        Form.reset();
        SetErrorReportHook({});
    }
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    template <typename T = QWidget> T *Control(const char *name) const
    {
        return Form->findChild<T *>(QLatin1StringView(name));
    }
    void Select(int card) const { Control<QComboBox>("CardCombo")->setCurrentIndex(card); }
    void Click(const char *button) const
    {
        QTest::mouseClick(Control<QAbstractButton>(button), Qt::LeftButton);
    }
    QString Log(int card) const { return CardData[static_cast<std::size_t>(card)].Log; }
    QString Label(const char *name) const { return Control<QLabel>(name)->text(); }

    // A register access through the panel, as typed; what the data box shows.
    QString Access(const char *button, const QString &offset, const QString &data = {}) const
    {
        Control<QLineEdit>("OffsetEdit")->setText(offset);
        if (!data.isEmpty())
            Control<QLineEdit>("DataEdit")->setText(data);
        Click(button);
        return Control<QLineEdit>("DataEdit")->text();
    }
    void SelectBar(int item) const
    {
        if constexpr (edition::Bar)
            Control<QComboBox>("BARCombo")->setCurrentIndex(item);
    }

    // Ends every pending wait as the close does, so that no worker outlives
    // the test that started it.
    static void AbortAll()
    {
        for (int card = 0; card < static_cast<int>(CardData.size()); ++card)
            AbortRequest(card);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
    }

    std::unique_ptr<TMainForm> Form;
    QStringList Reports;
};

} // namespace

class DevicesWindowTest : public QObject
{
    Q_OBJECT

    QString m_edu;
    QStringList m_vfioEdu; // the INTx card's, the MSI card's
    QString m_e1000e;
    // BankText's arguments but the e1000e's interrupts.
    std::function<QString(const QString &)> m_bankWithE1000e;

    // The sysfs folder of an edu card.
    QString EduFolder(int card) const
    {
        return card == Edu ? m_edu : m_vfioEdu[card == VfioIntx ? 0 : 1];
    }

    // The kernel's count of an edu card's interrupts: uio_pci_generic's, or
    // those of the vfio-pci vector the card takes. Nothing until the card's
    // interrupts are first opened under vfio-pci.
    std::optional<uint64_t> Interrupts(int card) const
    {
        const QString address = testvm::Address(EduFolder(card));
        switch (card) {
        case VfioIntx:
            return testvm::ProcInterrupts(QStringLiteral("vfio-intx(%1)").arg(address));
        case VfioMsi:
            return testvm::ProcInterrupts(QStringLiteral("vfio-msi[0](%1)").arg(address));
        default:
            return testvm::UioEvents(EduFolder(card));
        }
    }

    // The edu cards, one row each; under lockdown the VFIO ones alone.
    static void EduRows(const std::function<void(const char *name, int card)> &row)
    {
        if (!LockedDown())
            row("uio", Edu);
        row("vfio intx", VfioIntx);
        row("vfio msi", VfioMsi);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(testvm::Inside());
        const auto edu = testvm::PciDevice(testvm::QemuVendor, testvm::EduDevice);
        const auto testDev = testvm::PciDevice(testvm::RedHatVendor, testvm::TestDevDevice);
        const auto esb = testvm::Watchdog(QStringLiteral("i6300ESB timer"));
        const auto soft = testvm::Watchdog(QStringLiteral("Software Watchdog"));
        QVERIFY(edu && testDev && esb && soft);
        m_edu = *edu;
        QVERIFY2(testvm::UioEvents(m_edu), "edu is not bound to uio_pci_generic");
        QVERIFY(testDev->endsWith(QStringLiteral(".0")));
        const QStringList vfio =
            testvm::PciDevices(testvm::QemuVendor, testvm::EduDevice, QStringLiteral("vfio-pci"));
        QVERIFY2(vfio.size() == 2, qPrintable(vfio.join(u' ')));
        for (const QString &folder : vfio)
            m_vfioEdu << testvm::Address(folder);
        const auto vfioTestDev = testvm::PciDevice(testvm::RedHatVendor, testvm::TestDevDevice,
                                                   QStringLiteral("vfio-pci"));
        QVERIFY2(vfioTestDev, "no pci-testdev bound to vfio-pci");
        const auto e1000e = testvm::PciDevice(testvm::IntelVendor, testvm::E1000eDevice,
                                              QStringLiteral("vfio-pci"));
        QVERIFY2(e1000e, "no e1000e bound to vfio-pci");
        m_e1000e = *e1000e;
        m_bankWithE1000e = [=, vfioEdu = m_vfioEdu](const QString &interrupts) {
            return BankText(testvm::Address(*edu), testvm::Address(*testDev), *esb, *soft, vfioEdu,
                            testvm::Address(*vfioTestDev), testvm::Address(*e1000e), interrupts);
        };
        const QString bank = testvm::PrivateFile(
            QStringLiteral("/tmp/corvane-vm-%1").arg(QCoreApplication::applicationPid()),
            QStringLiteral("bank.toml"), m_bankWithE1000e(QStringLiteral("msix")));
        QVERIFY(!bank.isEmpty());
        m_vfioEdu = vfio;
        qputenv("KELDRO_BANK", bank.toLocal8Bit());
        // The bank is read once: without its cards no test can run.
        QCOMPARE(GetNumCards(), Cards);
    }

    void cardTable()
    {
        Window w;
        auto *cards = w.Control<QComboBox>("CardCombo");
        QCOMPARE(cards->count(), Cards);
        const char *names[] = {"edu",           "pci-testdev",  "i6300esb",         "softdog",
                               "edu vfio intx", "edu vfio msi", "pci-testdev vfio", "e1000e"};
        for (int card = 0; card < Cards; ++card)
            QVERIFY2(cards->itemText(card).contains(QLatin1StringView(names[card])),
                     qPrintable(cards->itemText(card)));
        QCOMPARE(w.Reports, QStringList());
    }

    // Each edu's BAR 0, through uio_pci_generic or vfio-pci, through every
    // BAR number of the BAR edition, or the port edition's ports:
    // identification, and liveness, which inverts.
    void eduRegisters_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("inverted");
        EduRows([](const char *name, int card) {
            const QByteArray edu(name);
            if constexpr (edition::Bar) {
                QTest::newRow(edu + " Main") << card << 0 << "12345678"
                                             << "EDCBA987";
                QTest::newRow(edu + " Status") << card << 1 << "0"
                                               << "FFFFFFFF";
                QTest::newRow(edu + " Aux") << card << 2 << "A5A5F00F"
                                            << "5A5A0FF0";
            } else {
                QTest::newRow(edu + " ports") << card << -1 << "12345678"
                                              << "EDCBA987";
            }
        });
    }
    void eduRegisters()
    {
        QFETCH(int, card);
        QFETCH(int, bar);
        QFETCH(QString, written);
        QFETCH(QString, inverted);
        Window w;
        w.Select(card);
        w.SelectBar(bar);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
        w.Access("Write32Button", QStringLiteral("4"), written);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("4")), inverted);
        QCOMPARE(w.Reports, QStringList());
    }

    // pci-testdev's I/O BAR in the port edition, in all three widths, under
    // uio_pci_generic and under vfio-pci: a test selected by a 16-bit write
    // shows its header (width, offset, datum, count, name); writing its
    // datum at its offset counts one.
    void ioBarRegisters_data()
    {
        QTest::addColumn<int>("card");
        QTest::newRow("uio") << TestDev;
        QTest::newRow("vfio") << VfioTestDev;
    }
    void ioBarRegisters()
    {
        if constexpr (edition::Bar)
            QSKIP("the BAR edition reaches no I/O BAR");
        QFETCH(int, card);
        Window w;
        w.Select(card);
        w.Access("Write16Button", QStringLiteral("0"), QStringLiteral("0"));
        QCOMPARE(w.Access("Read8Button", QStringLiteral("1")), QStringLiteral("01"));
        const QString offset = w.Access("Read32Button", QStringLiteral("4"));
        const QString datum = w.Access("Read32Button", QStringLiteral("8"));
        QVERIFY(offset.toUInt(nullptr, 16) > 0x10);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("C")), QStringLiteral("00000000"));
        QCOMPARE(w.Access("Read16Button", QStringLiteral("10")), QStringLiteral("6F70")); // "po"
        w.Access("Write8Button", offset, datum);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("C")), QStringLiteral("00000001"));
        w.Access("Write8Button", offset, datum);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("C")), QStringLiteral("00000002"));
        QCOMPARE(w.Reports, QStringList());
    }

    // Interrupts raised by the window's own Write 32 to edu's offset 60, each
    // once the previous one is counted (edu keeps one interrupt line: a raise
    // before the acknowledge adds nothing); the count is the kernel's, from
    // uio_pci_generic or from the vfio-pci vector the card takes (INTx or
    // MSI).
    void detectGenericIrqs_data()
    {
        QTest::addColumn<int>("card");
        EduRows([](const char *name, int card) { QTest::newRow(name) << card; });
    }
    void detectGenericIrqs()
    {
        QFETCH(int, card);
        Window w;
        w.Select(card);
        w.SelectBar(0);
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        const std::optional<uint64_t> before = Interrupts(card);
        QVERIFY(before);
        constexpr int Raised = 5;
        for (int n = 1; n <= Raised; ++n) {
            w.Access("Write32Button", QStringLiteral("60"), QString::number(n, 16));
            QTRY_COMPARE_WITH_TIMEOUT(w.Label("GenIRQLabel"),
                                      QStringLiteral("%1 IRQ(s) detected").arg(n), 30000);
        }
        QCOMPARE(*Interrupts(card) - *before, uint64_t{Raised});
        QCOMPARE(w.Access("Read32Button", QStringLiteral("24")), QStringLiteral("00000000"));

        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(card).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("%1 IRQ(s) detected").arg(Raised));
        QCOMPARE(w.Reports, QStringList());
    }

    // MSI-X on the e1000e, set up through the window as a user would: the
    // cause register read to clear it, the "other" cause routed to vector 0,
    // "other" and link status change enabled. Each link status change raised
    // through ICS is then one interrupt, counted once the one before it is:
    // the window's count is the kernel's on the vfio-msix line of vector 0.
    // "auto" picks MSI-X, which the card has beside MSI and INTx: the
    // kernel then has no vfio-msi or vfio-intx line for the card.
    void msixThroughWindow_data()
    {
        QTest::addColumn<QString>("interrupts");
        QTest::newRow("msix") << QStringLiteral("msix");
        QTest::newRow("auto") << QStringLiteral("auto");
    }
    void msixThroughWindow()
    {
        QFETCH(QString, interrupts);
        const QString file =
            testvm::PrivateFile(QStringLiteral("/tmp/corvane-vm-%1-%2")
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(interrupts),
                                QStringLiteral("bank.toml"), m_bankWithE1000e(interrupts));
        std::string error;
        const auto bank = keldro::LoadBankFile(file.toStdString(), error);
        const auto usual = keldro::LoadBankFile(qgetenv("KELDRO_BANK").toStdString(), error);
        QVERIFY2(bank && usual, error.c_str());
        keldro::UseBank(*bank);
        // The other tests' bank again, however this one ends.
        const std::shared_ptr<void> restore(nullptr, [&usual](void *) {
            Window::AbortAll();
            keldro::UseBank(*usual);
        });
        const QString address = testvm::Address(m_e1000e);
        const auto kernel = [&](const char *line) {
            return testvm::ProcInterrupts(
                QStringLiteral("%1(%2)").arg(QLatin1StringView(line), address));
        };
        Window w;
        w.Select(E1000e);
        w.SelectBar(0);
        w.Access("Read32Button", QStringLiteral("C0"));
        w.Access("Write32Button", QStringLiteral("E4"), QStringLiteral("00080000"));
        // Throttle timers cleared on enable (testvm::E1000eClearTimersOnEnable).
        const uint32_t extended =
            w.Access("Read32Button", QStringLiteral("18")).toUInt(nullptr, 16);
        w.Access("Write32Button", QStringLiteral("18"),
                 QString::number(extended | testvm::E1000eClearTimersOnEnable, 16));
        w.Access("Write32Button", QStringLiteral("D0"), QStringLiteral("01000004"));
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        const std::optional<uint64_t> before = kernel("vfio-msix[0]");
        QVERIFY2(before, "no vfio-msix[0] line for the e1000e in /proc/interrupts");
        QVERIFY(!kernel("vfio-msi[0]") && !kernel("vfio-intx"));
        constexpr int Raised = 5;
        for (int n = 1; n <= Raised; ++n) {
            // Every cause enabled ends the throttle timers; then all but
            // "other" and link status change disabled again.
            w.Access("Write32Button", QStringLiteral("D0"),
                     QString::number(testvm::E1000eEveryCause, 16));
            w.Access("Write32Button", QStringLiteral("D8"),
                     QString::number(testvm::E1000eEveryCause & ~testvm::E1000eOtherAndLink, 16));
            w.Access("Write32Button", QStringLiteral("C8"), QStringLiteral("4"));
            QTRY_COMPARE_WITH_TIMEOUT(w.Label("GenIRQLabel"),
                                      QStringLiteral("%1 IRQ(s) detected").arg(n), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        }
        QCOMPARE(*kernel("vfio-msix[0]") - *before, uint64_t{Raised});
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(E1000e).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("%1 IRQ(s) detected").arg(Raised));
        QCOMPARE(w.Reports, QStringList());
    }

    // A user raises edu's interrupt with a register write, then starts the
    // detection: the interrupt is counted and edu acknowledged, under
    // uio_pci_generic and under vfio-pci alike, since a card's interrupts
    // are armed when it is first used. The bank is loaded anew, so that the
    // write is the card's first use.
    void interruptBeforeDetection_data()
    {
        QTest::addColumn<int>("card");
        EduRows([](const char *name, int card) { QTest::newRow(name) << card; });
    }
    void interruptBeforeDetection()
    {
        QFETCH(int, card);
        std::string error;
        const auto bank = keldro::LoadBankFile(qgetenv("KELDRO_BANK").toStdString(), error);
        QVERIFY2(bank, error.c_str());
        keldro::UseBank(*bank);
        Window w;
        w.Select(card);
        w.SelectBar(0);
        w.Access("Write32Button", QStringLiteral("60"), QStringLiteral("1"));
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(w.Label("GenIRQLabel"), QStringLiteral("1 IRQ(s) detected"),
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("24")), QStringLiteral("00000000"));
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(card).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("1 IRQ(s) detected"));
        QCOMPARE(w.Reports, QStringList());
    }

    // Each interrupt's sample: edu's interrupt status, read as ports A, B, C
    // before the acknowledge clears it.
    void cosSamples_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<QStringList>("raised");
        QTest::addColumn<QStringList>("shown");
        EduRows([](const char *name, int card) {
            QTest::newRow(QByteArray(name) + " two interrupts")
                << card << QStringList{QStringLiteral("332211"), QStringLiteral("C0FFEE")}
                << QStringList{QStringLiteral("  11 22 33"), QStringLiteral("  EE FF C0")};
        });
    }
    void cosSamples()
    {
        QFETCH(int, card);
        QFETCH(QStringList, raised);
        QFETCH(QStringList, shown);
        Window w;
        w.Select(card);
        w.SelectBar(0);
        w.Click("COSIRQButton");
        for (qsizetype i = 0; i < raised.size(); ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
            w.Access("Write32Button", QStringLiteral("60"), raised[i]);
            QTRY_COMPARE_WITH_TIMEOUT(w.Label("COSDataLabel"), shown[i], 30000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(card).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
    }

    // "Abort IRQ Detect" on a card without interrupts: its wait blocks until
    // the abort ends it.
    void abortWithoutInterrupts()
    {
        Window w;
        w.Select(TestDev);
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(TestDev).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
    }

    // Closing the window with waits pending on every PCI card ends every
    // worker: the close aborts every card's wait.
    void closeWithWaitsPending()
    {
        Window w;
        int pending = 0;
        for (const int card : {Edu, TestDev, VfioIntx, VfioMsi}) {
            w.Select(card);
            w.Click("GenIRQButton");
            ++pending;
            QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), pending, 30000);
        }
        QVERIFY(w.Form->close());
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(testvm::WaitingWorkers(), 0);
    }

    // Unbinding edu during a pending wait ends it at once, and the log says
    // so; meanwhile a register read is refused without a signal (the
    // library closed its files and checks the binding before it opens them
    // again). Bound back, edu is detected again. vfio-pci's unbind waits
    // until the library lets go of the device, so it runs on a thread of
    // its own; the library lets go of it even with no call under way.
    void unbindDuringWait_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("waiting");
        QTest::newRow("uio") << Edu << "uio_pci_generic" << true;
        QTest::newRow("vfio intx") << VfioIntx << "vfio-pci" << true;
        QTest::newRow("vfio msi") << VfioMsi << "vfio-pci" << true;
        QTest::newRow("vfio msi, no wait") << VfioMsi << "vfio-pci" << false;
    }
    void unbindDuringWait()
    {
        QFETCH(int, card);
        QFETCH(QString, driver);
        QFETCH(bool, waiting);
        const QString folder = EduFolder(card);
        const QString address = testvm::Address(folder);
        const QString drivers = QStringLiteral("/sys/bus/pci/drivers/") + driver;
        Window w;
        w.Select(card);
        w.SelectBar(0);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
        if (waiting) {
            w.Click("GenIRQButton");
            QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        }
        // Each VFIO card has a container of its own.
        const QString container = QStringLiteral("/dev/vfio/vfio");
        const QString group =
            QStringLiteral("/dev/vfio/") +
            QFile::symLinkTarget(folder + QStringLiteral("/iommu_group")).section(u'/', -1);
        const QStringList uio =
            QDir(folder + QStringLiteral("/uio")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        const QString node = uio.isEmpty() ? QString() : QStringLiteral("/dev/") + uio.first();
        const qsizetype containers = testvm::OpenFiles().count(container);
        const BlockingWrite unbind(drivers + QStringLiteral("/unbind"), address);
        if (waiting) {
            QTRY_VERIFY_WITH_TIMEOUT(w.Log(card).contains(DriverError), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(unbind.Done(), 30000);
        QVERIFY(unbind.Written());
        QCOMPARE(testvm::Driver(folder), QString());
        // Nothing of the device stays open: no sysfs file, node or group.
        const QStringList files = testvm::OpenFiles();
        QVERIFY2(std::none_of(files.begin(), files.end(),
                              [&](const QString &file) {
                                  return file.contains(address) || file == group ||
                                         (!node.isEmpty() && file.startsWith(node));
                              }),
                 qPrintable(files.join(u' ')));
        if (driver == QLatin1StringView("vfio-pci"))
            QCOMPARE(files.count(container), containers - 1);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("FFFFFFFF"));

        QVERIFY(WriteSysfs(drivers + QStringLiteral("/bind"), address));
        QTRY_COMPARE_WITH_TIMEOUT(testvm::Driver(folder), driver, 30000);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Access("Write32Button", QStringLiteral("60"), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(w.Label("GenIRQLabel"), QStringLiteral("1 IRQ(s) detected"),
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(card).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
    }

    // With no wait pending, the unbind of edu from uio_pci_generic is seen
    // at once: the library lets go of its files with no call under way. Then
    // edu goes to pci-stub, which claims nothing, so a mapping kept would
    // still reach it: the window's write is refused, and a fresh process,
    // once edu is back on uio_pci_generic, reads the first value written.
    // The program runs on, and the window serves edu again.
    void rebindWithoutWait()
    {
        const QString address = testvm::Address(m_edu);
        const QString resource = address + QStringLiteral("/resource0");
        const QString node =
            QStringLiteral("/dev/") + QDir(m_edu + QStringLiteral("/uio"))
                                          .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                          .value(0, QStringLiteral("uio?"));
        Window w;
        w.Select(Edu);
        w.SelectBar(0);
        w.Access("Write32Button", QStringLiteral("4"), QStringLiteral("12345678"));
        QCOMPARE(w.Access("Read32Button", QStringLiteral("4")), QStringLiteral("EDCBA987"));
        QVERIFY(Mapped(resource));

        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers/uio_pci_generic/unbind"), address));
        QCOMPARE(testvm::Driver(m_edu), QString());
        QTRY_VERIFY_WITH_TIMEOUT(!Mapped(resource), 30000);
        const QStringList files = testvm::OpenFiles();
        QVERIFY2(std::none_of(files.begin(), files.end(),
                              [&](const QString &file) {
                                  return file.contains(address) || file.startsWith(node);
                              }),
                 qPrintable(files.join(u' ')));
        QVERIFY(WriteSysfs(m_edu + QStringLiteral("/driver_override"), QStringLiteral("pci-stub")));
        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), address));
        QCOMPARE(testvm::Driver(m_edu), QStringLiteral("pci-stub"));
        w.Access("Write32Button", QStringLiteral("4"), QStringLiteral("0BADF00D"));
        QCOMPARE(w.Access("Read32Button", QStringLiteral("4")), QStringLiteral("FFFFFFFF"));
        QVERIFY(DeviceFaults(address, {QStringLiteral("bound to pci-stub")}) > 0);
        QVERIFY(!Mapped(resource));

        QVERIFY(WriteSysfs(m_edu + QStringLiteral("/driver_override"),
                           QStringLiteral("uio_pci_generic")));
        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers/pci-stub/unbind"), address));
        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers_probe"), address));
        QCOMPARE(testvm::Driver(m_edu), QStringLiteral("uio_pci_generic"));
        QCOMPARE(ReadInFreshProcess(m_edu + QStringLiteral("/resource0"), testvm::EduLiveness),
                 std::optional<uint32_t>(0xEDCBA987));
        QCOMPARE(w.Access("Read32Button", QStringLiteral("4")), QStringLiteral("EDCBA987"));
    }

    // A kernel booted with lockdown=integrity refuses to map edu's memory
    // BAR under uio_pci_generic: the first register read shows all ones,
    // like any failed call, the journal's fault names the lockdown (stderr
    // too: the host reads it), and the window goes on serving the VFIO card.
    // Without lockdown the same read works. Either way the library must be
    // able to see the state, or it could not explain the refusal.
    void uioUnderLockdown()
    {
        const bool locked = KernelCommandLine().contains(QStringLiteral("lockdown=integrity"));
        const QString state = LockdownState();
        QVERIFY2(!state.isEmpty(), "no /sys/kernel/security/lockdown: securityfs not mounted");
        QVERIFY2(LockedDown() == locked, qPrintable(state));
        const QString address = testvm::Address(m_edu);
        const QStringList refused{QStringLiteral("cannot map %1/resource0: ").arg(m_edu),
                                  QStringLiteral("the kernel is in lockdown")};
        QCOMPARE(DeviceFaults(address, refused), 0);
        Window w;
        w.Select(Edu);
        w.SelectBar(0);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")),
                 locked ? QStringLiteral("FFFFFFFF") : QStringLiteral("010000ED"));
        QCOMPARE(DeviceFaults(address, refused) > 0, locked);
        QCOMPARE(w.Reports, QStringList());
        w.Select(VfioIntx);
        w.SelectBar(0);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
    }

    // The whole timing test on the i6300esb. The moment its log shows the
    // timeout goes to the console at once, where the host times it against
    // QEMU's own WATCHDOG event.
    void watchdogTiming()
    {
        Window w;
        w.Select(Esb);
        bool announced = false;
        QObject::connect(w.Control<QPlainTextEdit>("LogMemo"), &QPlainTextEdit::textChanged,
                         w.Form.get(), [&w, &announced] {
                             if (!announced && w.Log(Esb).contains(TimedOut)) {
                                 announced = true;
                                 std::fprintf(stderr, "vm-watchdog: timed out (%s)\n",
                                              qPrintable(QCoreApplication::applicationFilePath()));
                                 std::fflush(stderr);
                             }
                         });
        w.Click("GoWDGButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(Esb).contains(TimedOut), 120000);
        QVERIFY(announced);
        const QStringList expected{QStringLiteral("Watchdog timing started..."),
                                   QStringLiteral("Petting watchdog, pet 1 of 3..."),
                                   QStringLiteral("Petting watchdog, pet 2 of 3..."),
                                   QStringLiteral("Petting watchdog, pet 3 of 3..."),
                                   QStringLiteral("Waiting for timeout..."),
                                   TimedOut};
        // The lines of the test, after the card's notes.
        const QStringList lines = w.Log(Esb).split(QStringLiteral("\r\n\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(lines.mid(lines.indexOf(expected.first())).join(u'|'), expected.join(u'|'));
        w.Click("CancelWDGButton");
    }
};

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    if (argc == 4 && std::strcmp(argv[1], "--read32") == 0)
        return PrintMappedWord(argv[2], argv[3]);
    QApplication app(argc, argv);
    DevicesWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DevicesWindowTest.moc"
