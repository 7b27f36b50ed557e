// The real window, offscreen, on a bank file of the test VM's emulated
// devices: edu (memory BAR, interrupts), pci-testdev (I/O BAR), the i6300esb
// and softdog watchdogs. Runs only inside the VM (tests/vm/run-vm.sh).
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
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The bank file's cards, in its order.
constexpr int Edu = 0;
constexpr int TestDev = 1;
constexpr int Esb = 2;
constexpr int Soft = 3;

const QString Aborted = QStringLiteral("IRQ request aborted.");
const QString DriverError =
    QStringLiteral("Some error occurred in the driver. IRQ request aborted.");
const QString TimedOut = QStringLiteral("Watchdog timed out.");

QString BankText(const QString &edu, const QString &testDev, const QString &esb,
                 const QString &soft)
{
    // edu as a change-of-state card of one port group (0x4A10), so that both
    // detections run on it; its interrupt status bytes are ports A, B, C.
    return QStringLiteral(R"([[card]]
pci = "%1"
name = "edu"
device = 0x4A10
base = 0x2000
ports = "bar0"
bars = ["bar0", "bar0", "bar0"]
interrupts = "uio"
acknowledge = [ { region = "bar0", read = 0x24, write = 0x64, width = 32 } ]
cos_region = "bar0"
cos_ports = [0x24, 0x25, 0x26]

[[card]]
pci = "%2"
name = "pci-testdev"
ports = "io"
interrupts = "none"

[[card]]
watchdog = "%3"
name = "i6300esb"
base = 0x2A0
accept_restart = true

[[card]]
watchdog = "%4"
name = "softdog"
base = 0x2C0
accept_restart = true
)")
        .arg(edu, testDev, esb, soft);
}

// Writes a line to a sysfs file, as binding and unbinding a driver take it.
bool WriteSysfs(const QString &path, const QString &line)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(line.toLatin1()) == line.size();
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
        const QString bank = testvm::PrivateFile(
            QStringLiteral("/tmp/corvane-vm-%1").arg(QCoreApplication::applicationPid()),
            QStringLiteral("bank.toml"),
            BankText(testvm::Address(*edu), testvm::Address(*testDev), *esb, *soft));
        QVERIFY(!bank.isEmpty());
        qputenv("KELDRO_BANK", bank.toLocal8Bit());
        // The bank is read once: without its four cards no test can run.
        QCOMPARE(GetNumCards(), 4);
    }

    void cardTable()
    {
        Window w;
        auto *cards = w.Control<QComboBox>("CardCombo");
        QCOMPARE(cards->count(), 4);
        const char *names[] = {"edu", "pci-testdev", "i6300esb", "softdog"};
        for (int card = 0; card < 4; ++card)
            QVERIFY2(cards->itemText(card).contains(QLatin1StringView(names[card])),
                     qPrintable(cards->itemText(card)));
        QCOMPARE(w.Reports, QStringList());
    }

    // edu's BAR 0 through every BAR number of the BAR edition, or the port
    // edition's ports: identification, and liveness, which inverts.
    void eduRegisters_data()
    {
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("inverted");
        if constexpr (edition::Bar) {
            QTest::newRow("Main") << 0 << "12345678"
                                  << "EDCBA987";
            QTest::newRow("Status") << 1 << "0"
                                    << "FFFFFFFF";
            QTest::newRow("Aux") << 2 << "A5A5F00F"
                                 << "5A5A0FF0";
        } else {
            QTest::newRow("ports") << -1 << "12345678"
                                   << "EDCBA987";
        }
    }
    void eduRegisters()
    {
        QFETCH(int, bar);
        QFETCH(QString, written);
        QFETCH(QString, inverted);
        Window w;
        w.Select(Edu);
        w.SelectBar(bar);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
        w.Access("Write32Button", QStringLiteral("4"), written);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("4")), inverted);
        QCOMPARE(w.Reports, QStringList());
    }

    // pci-testdev's I/O BAR in the port edition, in all three widths: a test
    // selected by a 16-bit write shows its header (width, offset, datum,
    // count, name); writing its datum at its offset counts one.
    void ioBarRegisters()
    {
        if constexpr (edition::Bar)
            QSKIP("the BAR edition reaches no I/O BAR");
        Window w;
        w.Select(TestDev);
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
    // before the acknowledge adds nothing); the count is the kernel's.
    void detectGenericIrqs()
    {
        Window w;
        w.Select(Edu);
        w.SelectBar(0);
        const std::optional<uint64_t> before = testvm::UioEvents(m_edu);
        QVERIFY(before);
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        constexpr int Raised = 5;
        for (int n = 1; n <= Raised; ++n) {
            w.Access("Write32Button", QStringLiteral("60"), QString::number(n, 16));
            QTRY_COMPARE_WITH_TIMEOUT(w.Label("GenIRQLabel"),
                                      QStringLiteral("%1 IRQ(s) detected").arg(n), 30000);
        }
        QCOMPARE(*testvm::UioEvents(m_edu) - *before, uint64_t{Raised});
        QCOMPARE(w.Access("Read32Button", QStringLiteral("24")), QStringLiteral("00000000"));

        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(Edu).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("%1 IRQ(s) detected").arg(Raised));
        QCOMPARE(w.Reports, QStringList());
    }

    // Each interrupt's sample: edu's interrupt status, read as ports A, B, C
    // before the acknowledge clears it.
    void cosSamples_data()
    {
        QTest::addColumn<QStringList>("raised");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("two interrupts")
            << QStringList{QStringLiteral("332211"), QStringLiteral("C0FFEE")}
            << QStringList{QStringLiteral("  11 22 33"), QStringLiteral("  EE FF C0")};
    }
    void cosSamples()
    {
        QFETCH(QStringList, raised);
        QFETCH(QStringList, shown);
        Window w;
        w.Select(Edu);
        w.SelectBar(0);
        w.Click("COSIRQButton");
        for (qsizetype i = 0; i < raised.size(); ++i) {
            QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
            w.Access("Write32Button", QStringLiteral("60"), raised[i]);
            QTRY_COMPARE_WITH_TIMEOUT(w.Label("COSDataLabel"), shown[i], 30000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(Edu).contains(Aborted), 30000);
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

    // Closing the window with waits pending on both PCI cards ends both
    // workers: the close aborts every card's wait.
    void closeWithWaitsPending()
    {
        Window w;
        w.Select(Edu);
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Select(TestDev);
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 2, 30000);
        QVERIFY(w.Form->close());
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(testvm::WaitingWorkers(), 0);
    }

    // Unbinding edu during a pending wait ends it at once, and the log says
    // so; meanwhile a register read is refused without a signal (the
    // library closed its mapping and checks the binding before it opens
    // one again). Bound back, edu is detected again.
    void unbindDuringWait()
    {
        const QString address = testvm::Address(m_edu);
        Window w;
        w.Select(Edu);
        w.SelectBar(0);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers/uio_pci_generic/unbind"), address));
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(Edu).contains(DriverError), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("FFFFFFFF"));

        QVERIFY(WriteSysfs(QStringLiteral("/sys/bus/pci/drivers/uio_pci_generic/bind"), address));
        QTRY_VERIFY_WITH_TIMEOUT(testvm::UioEvents(m_edu).has_value(), 30000);
        QCOMPARE(w.Access("Read32Button", QStringLiteral("0")), QStringLiteral("010000ED"));
        w.Click("GenIRQButton");
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Access("Write32Button", QStringLiteral("60"), QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(w.Label("GenIRQLabel"), QStringLiteral("1 IRQ(s) detected"),
                                  30000);
        QTRY_COMPARE_WITH_TIMEOUT(testvm::WaitingWorkers(), 1, 30000);
        w.Click("AbortButton");
        QTRY_VERIFY_WITH_TIMEOUT(w.Log(Edu).contains(Aborted), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(AllWorkersFinished(), 30000);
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
    QApplication app(argc, argv);
    DevicesWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DevicesWindowTest.moc"
