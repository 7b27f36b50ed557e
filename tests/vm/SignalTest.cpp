// A program ended by a signal during the window's watchdog timing test
// leaves no watchdog running: the library stops it with the magic close on
// the way out. The window runs in a child process of this test on the
// i6300esb; the test ends it with SIGTERM once the watchdog runs, checks the
// driver stopped, then stays quiet for three timeouts while the host watches
// QEMU for a WATCHDOG event (tests/vm/run-vm.sh). Runs only inside the VM.
#include "CardModel.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

constexpr char ChildFlag[] = "--timing-child";
// The window's timing test runs a 2 s timeout; three of them pass unwatched.
constexpr int QuietMs = 3 * 2000;
const QString Petting = QStringLiteral("Petting watchdog, pet 1 of 3...");

QString ReadText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// The child: the window on the bank's one card, its timing test started;
// "running" on stdout once the watchdog runs, then it pets until ended.
int RunTimingChild(int argc, char **argv)
{
    QApplication app(argc, argv);
    TMainForm form;
    form.show();
    QTimer::singleShot(0, &form, [&form] {
        form.findChild<QComboBox *>(QStringLiteral("CardCombo"))->setCurrentIndex(0);
        auto *go = form.findChild<QAbstractButton *>(QStringLiteral("GoWDGButton"));
        if (CardData.empty() || !go->isEnabled()) {
            std::fprintf(stderr, "vm-signal: no watchdog card to time\n");
            QApplication::exit(3);
            return;
        }
        go->click();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&poll] {
        if (!CardData.empty() && CardData.front().Log.contains(Petting)) {
            poll.stop();
            std::printf("running\n");
            std::fflush(stdout);
        }
    });
    poll.start(10);
    return QApplication::exec();
}

} // namespace

class SignalTest : public QObject
{
    Q_OBJECT

    QString m_device; // /dev/watchdogN of the i6300esb
    QString m_bank;

private slots:
    void initTestCase()
    {
        QVERIFY(testvm::Inside());
        const auto esb = testvm::Watchdog(QStringLiteral("i6300ESB timer"));
        QVERIFY(esb);
        m_device = *esb;
        m_bank = testvm::PrivateFile(
            QStringLiteral("/tmp/corvane-signal-%1").arg(QCoreApplication::applicationPid()),
            QStringLiteral("bank.toml"),
            QStringLiteral("[[card]]\nwatchdog = \"%1\"\nname = \"i6300esb\"\nbase = 0x2A0\n"
                           "accept_restart = true\n")
                .arg(m_device));
        QVERIFY(!m_bank.isEmpty());
    }

    void terminatedDuringTimingTest()
    {
        const QString state =
            QStringLiteral("/sys/class/watchdog/%1/state").arg(m_device.section(u'/', -1));
        QCOMPARE(ReadText(state), QStringLiteral("inactive"));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KELDRO_BANK"), m_bank);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(ChildFlag)});
        QVERIFY(child.waitForStarted(30000));
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).contains("running") ||
                                     child.state() != QProcess::Running,
                                 45000);
        QVERIFY2(output.contains("running"), "the child did not start the timing test");
        QCOMPARE(ReadText(state), QStringLiteral("active"));

        QCOMPARE(::kill(static_cast<pid_t>(child.processId()), SIGTERM), 0);
        QVERIFY(child.waitForFinished(30000));
        // Ended by the signal, as its default action ends a program.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(ReadText(state), QStringLiteral("inactive"));

        // The host looks for QEMU's WATCHDOG event between these two lines.
        std::fprintf(stderr, "vm-signal: terminated\n");
        std::fflush(stderr);
        QTest::qWait(QuietMs);
        std::fprintf(stderr, "vm-signal: quiet\n");
        std::fflush(stderr);
    }
};

int main(int argc, char **argv)
{
    if (testvm::RefuseOutside(argv[0]))
        return 2;
    if (argc > 1 && qstrcmp(argv[1], ChildFlag) == 0)
        return RunTimingChild(argc, argv);
    QCoreApplication app(argc, argv);
    SignalTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SignalTest.moc"
