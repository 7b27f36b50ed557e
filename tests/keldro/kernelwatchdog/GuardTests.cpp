// A started kernel watchdog's guard, across processes: the "device" is a
// FIFO, whose reader sees the magic character and then, at the last close,
// the end of the file, as a driver stops the watchdog then. The program is a
// child started afresh (this test program with --guard-child), driven
// through its stdin and stdout.
#include "support/FakeSystem.h"

#include <KELDRO.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <keldro/Control.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using keldrotest::FakeSystem;

namespace {

constexpr const char *kGuardChild = "--guard-child";

// The child: serves the bank at ROOT, then one command a line on stdin:
// "start", "stop", each answered "<command> <result>" on stdout, the
// library's faults answered after a failed start.
[[noreturn]] void RunGuardChild(const std::string &root)
{
    keldro::UseSystemRoot(root);
    std::string error;
    const auto bank = keldro::LoadBankFile(root + "/home/bank.toml", error);
    if (!bank) {
        std::cout << "bank " << error << std::endl;
        _exit(2);
    }
    keldro::UseBank(*bank);
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "start") {
            const uint32_t started = WDGStart(0);
            std::cout << "start " << started << std::endl;
            if (started == 0) {
                for (const keldro::Call &call : keldro::Journal()) {
                    if (call.function == "DeviceFault") {
                        std::cout << "fault " << call.args << std::endl;
                    }
                }
            }
        } else if (command == "stop") {
            std::cout << "stop " << WDGStop(0) << std::endl;
        }
    }
    _exit(0);
}

// A FIFO in the place of dev/watchdog0, read here.
class FifoWatchdog
{
public:
    explicit FifoWatchdog(const FakeSystem &system) : path_(system.Path("dev/watchdog0"))
    {
        QFile::remove(path_);
        if (mkfifo(path_.toLocal8Bit().constData(), 0600) == 0) {
            reader_ = open(path_.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~FifoWatchdog()
    {
        if (reader_ >= 0) {
            close(reader_);
        }
    }
    FifoWatchdog(const FifoWatchdog &) = delete;
    FifoWatchdog &operator=(const FifoWatchdog &) = delete;

    bool valid() const { return reader_ >= 0; }

    // Whether every writer has closed since one came (the driver's last
    // close), reading what they wrote into written.
    bool Released(int waitMs)
    {
        pollfd fd = {reader_, POLLIN, 0};
        for (;;) {
            if (poll(&fd, 1, waitMs) <= 0) {
                return false;
            }
            char bytes[64];
            const ssize_t got = read(reader_, bytes, sizeof bytes);
            if (got > 0) {
                written.append(bytes, static_cast<qsizetype>(got));
                continue;
            }
            return got == 0 && (fd.revents & POLLHUP) != 0;
        }
    }

    // The processes that hold the FIFO open, as the kernel lists their
    // descriptors.
    std::set<pid_t> Holders() const
    {
        struct stat fifo = {};
        std::set<pid_t> holders;
        if (stat(path_.toLocal8Bit().constData(), &fifo) != 0) {
            return holders;
        }
        const QStringList processes = QDir("/proc").entryList(QDir::Dirs);
        for (const QString &process : processes) {
            bool number = false;
            const pid_t pid = process.toInt(&number);
            const QString folder = "/proc/" + process + "/fd";
            for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
                struct stat held = {};
                if (number && pid != getpid() &&
                    stat((folder + "/" + fd).toLocal8Bit().constData(), &held) == 0 &&
                    held.st_ino == fifo.st_ino && held.st_dev == fifo.st_dev) {
                    holders.insert(pid);
                }
            }
        }
        return holders;
    }

    QByteArray written;

private:
    QString path_;
    int reader_ = -1;
};

// The child program, in a process group of its own so that the group can be
// killed without this test.
class Child
{
public:
    explicit Child(const FakeSystem &system, const QString &libraryFolder = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KELDRO_SIM_SOCKET", "off");
        if (!libraryFolder.isEmpty()) {
            environment.insert("LD_LIBRARY_PATH", libraryFolder);
        }
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setChildProcessModifier([] { setpgid(0, 0); });
        QStringList arguments{QCoreApplication::applicationFilePath(), kGuardChild,
                              system.Path("")};
        QString program = arguments.takeFirst();
        if (const QString emulator = WATCHDOG_TEST_EMULATOR; !emulator.isEmpty()) {
            arguments.prepend(program);
            program = emulator;
        }
        process_.start(program, arguments);
    }
    ~Child()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(60000);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Sends the command; its answer line, and what else it said before.
    QString Ask(const QString &command)
    {
        process_.write((command + "\n").toUtf8());
        for (;;) {
            while (!process_.canReadLine()) {
                if (!process_.waitForReadyRead(60000)) {
                    return {};
                }
            }
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(command + " ")) {
                return line;
            }
            said += line + "\n";
        }
    }
    // The rest of what it said, once it ended.
    QString Finish()
    {
        process_.closeWriteChannel();
        process_.waitForFinished(60000);
        return said + QString::fromUtf8(process_.readAll());
    }

    qint64 pid() const { return process_.processId(); }
    bool Ended(int waitMs) { return process_.waitForFinished(waitMs); }

    QString said;

private:
    QProcess process_;
};

const QByteArray kBank = "[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                         "accept_restart = true\n";

// The library and, but for the case, its guard, copied into a folder of
// their own, which the child loads the library from.
QString LibraryCopy(const QTemporaryDir &folder, const QString &guardCase)
{
    const QString bin = QCoreApplication::applicationDirPath();
    QFile::copy(bin + "/libKELDRO.so", folder.filePath("libKELDRO.so"));
    const QString guard = folder.filePath("keldro-watchdog-guard");
    if (guardCase == "not executable") {
        QFile::copy(bin + "/keldro-watchdog-guard", guard);
        QFile::setPermissions(guard, QFile::ReadOwner | QFile::WriteOwner);
    } else if (guardCase == "ends at once") {
        QFile script(guard);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/sh\nexit 0\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return folder.path();
}

} // namespace

class GuardTests : public QObject
{
    Q_OBJECT

private slots:
    // SIGKILL runs no handler: the guard, in a session of its own, outlives
    // the program and its process group and stops the watchdog.
    void killedProgram_data()
    {
        QTest::addColumn<bool>("wholeGroup");
        QTest::newRow("the program") << false;
        QTest::newRow("its process group") << true;
    }

    void killedProgram()
    {
        QFETCH(bool, wholeGroup);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.WriteBank(kBank);
        FifoWatchdog device(system);
        QVERIFY(device.valid());
        Child child(system);
        QCOMPARE(child.Ask("start"), QString("start 1"));
        const std::set<pid_t> holders = device.Holders();
        QVERIFY2(holders.size() == 2 && holders.contains(static_cast<pid_t>(child.pid())),
                 "the program and its guard hold the watchdog");
        const pid_t guard = *std::ranges::find_if(
            holders, [&](pid_t pid) { return pid != static_cast<pid_t>(child.pid()); });
        QVERIFY(getpgid(guard) != child.pid() && getsid(guard) != getsid(0));
        QCOMPARE(
            kill(wholeGroup ? -static_cast<pid_t>(child.pid()) : static_cast<pid_t>(child.pid()),
                 SIGKILL),
            0);
        QVERIFY(child.Ended(60000));
        QVERIFY(device.Released(60000));
        QCOMPARE(device.written, QByteArray("V"));
        QTRY_VERIFY_WITH_TIMEOUT(device.Holders().empty(), 60000);
    }

    // A stop lets the guard go before WDGStop answers, so the device, which
    // opens once at a time, can be started again at once; that start has a
    // guard of its own.
    void stopAndStartAgain()
    {
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.WriteBank(kBank);
        FifoWatchdog device(system);
        QVERIFY(device.valid());
        Child child(system);
        QCOMPARE(child.Ask("start"), QString("start 1"));
        QCOMPARE(device.Holders().size(), std::size_t{2});
        QCOMPARE(child.Ask("stop"), QString("stop 1"));
        QVERIFY(device.Released(0)); // no one holds it any more, at once
        QCOMPARE(device.written, QByteArray("V"));
        QVERIFY(device.Holders().empty());
        device.written.clear();
        QCOMPARE(child.Ask("start"), QString("start 1"));
        QCOMPARE(device.Holders().size(), std::size_t{2});
        QCOMPARE(child.Ask("stop"), QString("stop 1"));
        QVERIFY(device.Released(0));
        QCOMPARE(device.written, QByteArray("V"));
        QVERIFY(child.Finish().isEmpty());
    }

    // Without a guard nothing would stop the watchdog on SIGKILL, so the
    // start is refused, with the reason, before the device is opened.
    void guardCannotStart_data()
    {
        QTest::addColumn<QString>("guardCase");
        QTest::addColumn<QString>("why");
        QTest::newRow("missing") << "missing"
                                 << "cannot be run: No such file or directory";
        QTest::newRow("not executable") << "not executable"
                                        << "cannot be run: Permission denied";
        QTest::newRow("ends at once") << "ends at once"
                                      << "did not start: it ended";
    }

    void guardCannotStart()
    {
        QFETCH(QString, guardCase);
        QFETCH(QString, why);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.WriteBank(kBank);
        FifoWatchdog device(system);
        QVERIFY(device.valid());
        QTemporaryDir folder;
        Child child(system, LibraryCopy(folder, guardCase));
        QCOMPARE(child.Ask("start"), QString("start 0"));
        const QString said = child.Finish();
        QVERIFY2(said.contains("cannot start the watchdog: its guard " +
                               folder.filePath("keldro-watchdog-guard")),
                 qPrintable(said));
        QVERIFY2(said.contains(why), qPrintable(said));
        QVERIFY(!device.Released(0)); // never opened
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], kGuardChild) == 0) {
        RunGuardChild(argv[2]);
    }
    QCoreApplication app(argc, argv);
    GuardTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "GuardTests.moc"
