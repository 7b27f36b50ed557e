// A program ended by a signal during the window's watchdog timing test, or
// during keldro-cards' watchdog check, leaves no watchdog running: the
// library stops it on the way out, and on SIGKILL, which runs no handler,
// its guard does. The program runs in a child process of this test, in a
// process group of its own; the test ends it (SIGTERM, or SIGKILL to it or
// to its group) once the watchdog runs, checks that the driver stopped, then
// stays quiet for three timeouts while the host watches QEMU for a WATCHDOG
// event (tests/vm/run-vm.sh). On softdog, whose timer runs in the guest and
// sends QEMU nothing (it is loaded with soft_noboot=1), the guest's kernel
// log must show no "Triggered" line instead. Runs only inside the VM.
#include "CardModel.h"
#include "MainUnit.h"
#include "TestVm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// How often softdog has said it ran out since the guest booted.
int SoftdogTriggers()
{
    QProcess dmesg;
    dmesg.start(QStringLiteral("dmesg"), {});
    dmesg.waitForFinished(30000);
    return static_cast<int>(dmesg.readAllStandardOutput().count("softdog: Triggered"));
}

// The process's state letter in /proc/PID/stat ('T' stopped), 0 once gone.
char ProcessState(pid_t pid)
{
    const QString stat = ReadText(QStringLiteral("/proc/%1/stat").arg(pid));
    const auto close = stat.lastIndexOf(u')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2).toLatin1() : 0;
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

    QString m_bankFolder;

    // A bank of the watchdog with this identity: its file, and the node.
    std::pair<QString, QString> Bank(const QString &identity)
    {
        const auto node = testvm::Watchdog(identity);
        if (!node) {
            return {};
        }
        const QString file = testvm::PrivateFile(
            m_bankFolder + u'-' + node->section(u'/', -1), QStringLiteral("bank.toml"),
            QStringLiteral("[[card]]\nwatchdog = \"%1\"\nname = \"watchdog\"\nbase = 0x2A0\n"
                           "accept_restart = true\n")
                .arg(*node));
        return {file, *node};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(testvm::Inside());
        m_bankFolder =
            QStringLiteral("/tmp/corvane-signal-%1").arg(QCoreApplication::applicationPid());
    }

    void endedWhileRunning_data()
    {
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("program"); // "window" or "keldro-cards"
        QTest::addColumn<int>("number");
        QTest::addColumn<bool>("wholeGroup");
        for (const char *identity : {"i6300ESB timer", "Software Watchdog"}) {
            QTest::addRow("%s, window, TERM", identity) << identity << "window" << SIGTERM << false;
            for (const char *program : {"window", "keldro-cards"}) {
                QTest::addRow("%s, %s, KILL", identity, program)
                    << identity << program << SIGKILL << false;
                QTest::addRow("%s, %s, KILL its group", identity, program)
                    << identity << program << SIGKILL << true;
            }
        }
    }

    void endedWhileRunning()
    {
        QFETCH(QString, identity);
        QFETCH(QString, program);
        QFETCH(int, number);
        QFETCH(bool, wholeGroup);
        const auto [bank, node] = Bank(identity);
        QVERIFY2(!bank.isEmpty(), qPrintable("no watchdog " + identity));
        const QString state =
            QStringLiteral("/sys/class/watchdog/%1/state").arg(node.section(u'/', -1));
        const bool softdog = identity == QStringLiteral("Software Watchdog");
        const int triggers = softdog ? SoftdogTriggers() : 0;
        QCOMPARE(ReadText(state), QStringLiteral("inactive"));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KELDRO_BANK"), bank);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A process group of its own, so that the group's kill spares this test.
        child.setChildProcessModifier([] { setpgid(0, 0); });
        const pid_t target = [&] {
            if (program == QStringLiteral("window")) {
                child.start(QCoreApplication::applicationFilePath(),
                            {QString::fromLatin1(ChildFlag)});
                return StartedTimingTest(child, state);
            }
            return StoppedDuringCheck(child, state);
        }();
        QVERIFY2(target > 0, "the watchdog never ran in the child");
        QCOMPARE(ReadText(state), QStringLiteral("active"));

        QCOMPARE(::kill(wholeGroup ? -target : target, number), 0);
        QVERIFY(child.waitForFinished(30000));
        // Ended by the signal, as its default action ends a program.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        // On SIGKILL the guard's close comes once the program has gone.
        QTRY_COMPARE_WITH_TIMEOUT(ReadText(state), QStringLiteral("inactive"), 30000);

        // The host looks for QEMU's WATCHDOG event between these two lines.
        std::fprintf(stderr, "vm-signal: terminated\n");
        std::fflush(stderr);
        QTest::qWait(QuietMs);
        std::fprintf(stderr, "vm-signal: quiet\n");
        std::fflush(stderr);
        QCOMPARE(ReadText(state), QStringLiteral("inactive"));
        if (softdog) {
            QCOMPARE(SoftdogTriggers(), triggers);
        }
    }

    // The log check above can see softdog run out: a watchdog left running
    // with no one to stop it says "Triggered" (soft_noboot=1: nothing
    // restarts), and is then stopped with the magic close.
    void softdogTriggerIsSeen()
    {
        const auto node = testvm::Watchdog(QStringLiteral("Software Watchdog"));
        QVERIFY(node);
        const int triggers = SoftdogTriggers();
        const QByteArray path = node->toLocal8Bit();
        int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        int seconds = 1;
        QCOMPARE(::ioctl(fd, WDIOC_SETTIMEOUT, &seconds), 0);
        ::close(fd); // no magic character: it runs on
        QTRY_VERIFY_WITH_TIMEOUT(SoftdogTriggers() > triggers, 30000);
        fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "V", 1), ssize_t{1});
        ::close(fd);
        QTRY_COMPARE_WITH_TIMEOUT(
            ReadText(QStringLiteral("/sys/class/watchdog/%1/state").arg(node->section(u'/', -1))),
            QStringLiteral("inactive"), 30000);
    }

private:
    // The window's child once its timing test runs; its pid, or 0.
    static pid_t StartedTimingTest(QProcess &child, const QString &)
    {
        if (!child.waitForStarted(30000)) {
            return 0;
        }
        QByteArray output;
        QDeadlineTimer deadline(45000);
        while (!output.contains("running") && child.state() == QProcess::Running &&
               !deadline.hasExpired()) {
            child.waitForReadyRead(100);
            output += child.readAllStandardOutput();
        }
        return output.contains("running") ? static_cast<pid_t>(child.processId()) : 0;
    }

    // keldro-cards' watchdog check holds the watchdog only for a moment:
    // the child is stopped and looked at again and again until it is
    // caught stopped with the watchdog running, wherever in the check that
    // is (between the open and the hand-over to the guard too). Its pid,
    // stopped, or 0 once the runs have taken half the test's time.
    static pid_t StoppedDuringCheck(QProcess &child, const QString &state)
    {
        const QString tool = QCoreApplication::applicationDirPath() + "/keldro-cards";
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            child.start(tool,
                        {QStringLiteral("watchdog"), QStringLiteral("0"), QStringLiteral("check")});
            if (!child.waitForStarted(30000)) {
                return 0;
            }
            const auto pid = static_cast<pid_t>(child.processId());
            while (child.state() == QProcess::Running) {
                if (::kill(pid, SIGSTOP) != 0) {
                    break;
                }
                while (ProcessState(pid) != 'T' && ProcessState(pid) != 0 &&
                       ProcessState(pid) != 'Z') {
                    QThread::usleep(100);
                }
                if (ProcessState(pid) == 'T' && ReadText(state) == QStringLiteral("active")) {
                    return pid;
                }
                ::kill(pid, SIGCONT);
                QThread::usleep(200);
                child.waitForFinished(0);
            }
            child.waitForFinished(30000);
        }
        return 0;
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
