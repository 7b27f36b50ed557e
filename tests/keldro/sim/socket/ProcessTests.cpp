// The control socket across processes: the settings that place it or keep
// it closed, its end with the process, and keldro-sim, the tool that talks
// to it. Programs under test are this test binary in its --serve mode.
#include "SocketClient.h"
#include "SocketTests.h"
#include "support/ChildProcess.h"

#include <KELDRO.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <keldro/sim/Control.h>
#include <keldro/sim/ControlPath.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Card numbers in the default bank that init() installs. The tool's rows name the same cards as
// text, such as "1" and "4", so a change to the bank has to reach both.
constexpr int32_t kCos2 = 1;
constexpr int32_t kGeneric = 4;

// A program with the library loaded, started with the given environment.
class ServingProgram
{
public:
    // Starts this same executable again, so the child has the same library build as the test. The
    // path comes from QCoreApplication, so an application object must exist before a
    // ServingProgram is made.
    explicit ServingProgram(const sockettest::EnvironmentChanges &changes = {})
        : child_(QCoreApplication::applicationFilePath().toStdString(), {"--serve"}, changes)
    {
    }

    // Each test waits for this before it looks for the socket or runs the tool on the child.
    // Without it the checks would race the child's start and could miss a socket that is about to
    // appear.
    bool WaitReady() const { return child_.WaitForOutput("ready\n"); }
    pid_t pid() const { return child_.pid(); }
    // The path follows from a directory and the pid alone, so a test can work out where the
    // child's socket would be without asking the child, also for directories where none may
    // appear.
    std::string SocketPath(const QString &directory) const
    {
        return keldro::sim::control::SocketPath(directory.toStdString(), pid());
    }

    // Closes its input, which ends it; its exit status, or -1 when it
    // crashed or hung.
    int Finish()
    {
        // This has to come before Wait(): the child serves until its input ends, so waiting first
        // would wait for a program with no reason to stop.
        child_.CloseInput();
        return child_.Wait();
    }
    QByteArray Errors() const { return QByteArray::fromStdString(child_.Errors()); }

private:
    sockettest::ChildProcess child_;
};

// A ServingProgram started without environment changes inherits this process's settings, so this
// directory together with the child's pid gives the child's socket.
QString OwnSocketDirectory()
{
    return QString::fromStdString(keldro::sim::control::SocketDirectory());
}

// The tool's result as the rows below expect it: 0 for success, 1 when the program refuses the
// request, 2 when no single program is found to talk to, and 105 or 108 for arguments that do not
// fit. The initial -1 is none of these.
struct ToolRun
{
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Returns once the tool has ended. When the tool talks to this test process, it waits for an
// answer while this thread waits for the tool, so the library has to serve the socket without help
// from this thread.
ToolRun RunTool(const QStringList &arguments)
{
    std::vector<std::string> words;
    for (const QString &argument : arguments) {
        words.push_back(argument.toStdString());
    }
    const sockettest::Run run = sockettest::RunToEnd(KELDRO_SIM_TOOL, words);
    return {run.status, QByteArray::fromStdString(run.out), QByteArray::fromStdString(run.err)};
}

QByteArray Pid(pid_t pid)
{
    // The cast settles which overload of number() is taken, whatever integer type the platform has
    // for pid_t.
    return QByteArray::number(static_cast<qlonglong>(pid));
}

} // namespace

// QTest runs each private slot as a test, once per row where a slot of the same name ending in
// _data fills a table. init() runs before every such row, so rows do not build on each other.
class ProcessTests : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Installing the bank anew gives fresh cards. The tests count interrupts from 0, so a
        // latch left over from an earlier row would break them.
        keldro::UseBank(keldro::sim::DefaultBank()); // also opens this process's socket
    }

    // "setting" is a key that the test turns into environment variables and files. XDG and TMP
    // stand for the two temporary directories, which do not exist until the test runs and are put
    // in there.
    void settingsPlaceOrCloseTheSocket_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("socketDirectory"); // "" when no socket
        QTest::addColumn<QByteArray>("warning");

        // The empty key matches no branch in the test, so this row runs with the two directory
        // variables and nothing else changed.
        QTest::newRow("runtime directory") << ""
                                           << "XDG/keldro-sim" << QByteArray();
        QTest::newRow("switched off: KELDRO_SIM_SOCKET=0") << "env-off"
                                                           << "" << QByteArray();
        QTest::newRow("switched off: bank file") << "bank-file-off"
                                                 << "" << QByteArray();
        QTest::newRow("bank file leaves it on") << "bank-file-on"
                                                << "XDG/keldro-sim" << QByteArray();
        // In the temporary directory the name carries the effective user's number, for example
        // TMP/keldro-sim-1000 for user 1000. Under the runtime directory it has no such suffix.
        QTest::newRow("no runtime directory: temporary directory")
            << "no-xdg"
            << "TMP/keldro-sim-" + QString::number(geteuid()) << QByteArray();
        QTest::newRow("relative runtime directory ignored")
            << "relative-xdg"
            << "TMP/keldro-sim-" + QString::number(geteuid()) << QByteArray();
        QTest::newRow("directory open to others")
            << "open-directory"
            << "" << QByteArray("is open to other users (mode must be 0700)");
        QTest::newRow("directory is a link") << "linked-directory"
                                             << "" << QByteArray("is not a directory");
    }

    void settingsPlaceOrCloseTheSocket()
    {
        QFETCH(QString, setting);
        QFETCH(QString, socketDirectory);
        QFETCH(QByteArray, warning);

        // Both directories are declared before the program and so are destroyed after it: they are
        // still there while the child runs and when it removes its socket.
        QTemporaryDir runtime;
        QTemporaryDir temporary;
        QVERIFY(runtime.isValid() && temporary.isValid());
        // Both variables are set for every row, so the settings of the session that runs the tests
        // do not decide where the child puts its socket. Single rows then override them.
        sockettest::EnvironmentChanges environment{
            {"XDG_RUNTIME_DIR", runtime.path().toStdString()},
            {"TMPDIR", temporary.path().toStdString()}};
        const QString bankFile = temporary.filePath("bank.toml");
        const QString place = runtime.filePath("keldro-sim");
        if (setting == "env-off") {
            environment["KELDRO_SIM_SOCKET"] = "0";
        } else if (setting.startsWith("bank-file")) {
            // The file object ends with this branch, which flushes and closes the file before the
            // child starts and reads it.
            QFile file(bankFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The switch stands before the first [[card]] header because TOML counts a key after
            // such a header as part of that table, not as a setting of the whole file.
            file.write(setting == "bank-file-off" ? "control_socket = false\n"
                                                  : "control_socket = true\n");
            file.write("[[card]]\nname = \"One\"\ndevice = 0x1B40\nbase = 0x380\n");
            environment["KELDRO_BANK"] = bankFile.toStdString();
        } else if (setting == "no-xdg") {
            environment["XDG_RUNTIME_DIR"] = std::nullopt;
        } else if (setting == "relative-xdg") {
            environment["XDG_RUNTIME_DIR"] = "run/user";
        } else if (setting == "open-directory") {
            QVERIFY(QDir().mkdir(place));
            // The mode given by mkdir depends on the umask, so it is set outright. 0755 lets group
            // and others read and search the directory, which is enough to have it refused.
            QCOMPARE(chmod(place.toLocal8Bit().constData(), 0755), 0);
        } else if (setting == "linked-directory") {
            QVERIFY(QDir().mkdir(temporary.filePath("elsewhere")));
            // The link leads to a real directory, so only a check of the entry itself can tell it
            // from a proper one. "elsewhere" is among the places searched below, to show that no
            // socket was made through the link.
            QVERIFY(QFile::link(temporary.filePath("elsewhere"), place));
        }

        ServingProgram program(environment);
        QVERIFY(program.WaitReady());
        QString directory = socketDirectory;
        // "XDG/keldro-sim" becomes the keldro-sim directory below the runtime path. An empty entry
        // stays empty.
        directory.replace("XDG", runtime.path()).replace("TMP", temporary.path());
        const QStringList placesToLook{
            place, temporary.filePath("elsewhere"),
            temporary.filePath("keldro-sim-" + QString::number(geteuid()))};
        for (const QString &candidate : placesToLook) {
            const bool present =
                QFile::exists(QString::fromStdString(program.SocketPath(candidate)));
            // The socket must be in the expected directory and in none of the others. When no
            // socket is expected, directory is empty and equals no candidate, so it must be absent
            // everywhere.
            QCOMPARE(present, candidate == directory);
        }
        if (!directory.isEmpty()) {
            struct stat status
            {
            };
            QCOMPARE(lstat(directory.toLocal8Bit().constData(), &status), 0);
            QCOMPARE(status.st_mode & 0777, 0700u);
            // The answer carries the child's pid, which shows that the child itself serves this
            // file.
            QVERIFY(sockettest::Exchange("HELLO\n", program.SocketPath(directory))
                        .starts_with("OK keldro-sim 1 " + std::to_string(program.pid())));
        }
        // The child must end before its errors are read, or a late message could be missed. A
        // refused directory costs the program its socket but not its normal exit with 0.
        QCOMPARE(program.Finish(), 0);
        const QByteArray errors = program.Errors();
        // A row without a warning allows no output on stderr at all; a row with one only needs the
        // text to occur in it.
        QVERIFY2(warning.isEmpty() ? errors.isEmpty() : errors.contains(warning), errors);
    }

    void exitRemovesTheSocket()
    {
        ServingProgram program;
        QVERIFY(program.WaitReady());
        const std::string path = program.SocketPath(OwnSocketDirectory());
        // Seen to exist first, so that its absence after the exit means it was removed and not
        // that it was never made.
        QVERIFY(QFile::exists(QString::fromStdString(path)));
        QCOMPARE(program.Finish(), 0);
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
    }

    void exitWhileServingIsClean()
    {
        ServingProgram program;
        QVERIFY(program.WaitReady());
        const std::string path = program.SocketPath(OwnSocketDirectory());
        // A rate waiting to be stopped, a client halfway through its
        // request and one that never speaks: the process ends over them.
        QVERIFY(sockettest::Exchange("RATE 4 1000 60\n", path).starts_with("OK"));
        sockettest::RawClient halfway(path);
        sockettest::RawClient silent(path);
        QVERIFY(halfway.connected() && silent.connected());
        // No line feed follows, so for the program this request is still incomplete when it ends.
        halfway.Send("RAISE 4");
        QCOMPARE(program.Finish(), 0);
        // The connection closes without an answer: the half request is neither carried out nor
        // refused.
        QCOMPARE(QByteArray::fromStdString(halfway.ReceiveAll()), QByteArray());
        QVERIFY2(program.Errors().isEmpty(), "no fault told at exit");
    }

    // Any other program with a socket in the same directory, such as a child left running, would
    // make the tool end with 2 instead of choosing this process.
    void toolDrivesTheOnlyProgram()
    {
        // This test process is the only program with a socket here.
        const ToolRun raise = RunTool({"raise", "4", "25"});
        QCOMPARE(raise.status, 0);
        QCOMPARE(raise.out, QByteArray("raised 25 on card 4\n"));
        // Read through the library in this process, so the count shows that the tool's request
        // came in over the socket.
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 25u);

        const ToolRun programs = RunTool({"programs"});
        QCOMPARE(programs.status, 0);
        // glibc sets program_invocation_short_name to the last part of argv[0]. The tool prints
        // the pid, two spaces and that name.
        QCOMPARE(programs.out, Pid(getpid()) + "  " + program_invocation_short_name + "\n");
    }

    void toolCommands_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("out");

        QTest::newRow("list") << QStringList{"list"} << 0
                              << QByteArray("  4  generic   1B40  380  Sim Relay Output\n"
                                            "     interrupts latched 0, delivered 0, no wait\n");
        // The tool reads port bytes as hexadecimal with or without 0x: "a", "0B" and "0xFF" come
        // back as 0A 0B FF.
        QTest::newRow("cos") << QStringList{"cos", "1", "1", "a", "0B", "0xFF"} << 0
                             << QByteArray("card 1 group 1 inputs 0A 0B FF\n");
        QTest::newRow("cos refused by the card")
            << QStringList{"cos", "4", "0", "1", "2", "3"} << 1 << QByteArray();
        QTest::newRow("cos byte not hexadecimal")
            << QStringList{"cos", "1", "0", "1", "2", "XY"} << 105 << QByteArray();
        QTest::newRow("rate for a while")
            << QStringList{"raise", "4", "--rate", "500", "--for", "0.3"} << 0
            << QByteArray("card 4 raises 500 per second for 0.3 s\n");
        QTest::newRow("count and rate together")
            << QStringList{"raise", "4", "5", "--rate", "10"} << 108 << QByteArray();
        QTest::newRow("fault") << QStringList{"fault", "4", "5"} << 0
                               << QByteArray("the next wait on card 4 fails with error 5\n");
        QTest::newRow("storm") << QStringList{"storm", "4", "on"} << 0
                               << QByteArray("storm on on card 4\n");
        QTest::newRow("refuse-abort") << QStringList{"refuse-abort", "4", "off"} << 0
                                      << QByteArray("card 4 accepts aborts\n");
        QTest::newRow("watchdog temperature") << QStringList{"watchdog", "3", "--temp", "71.25"}
                                              << 0 << QByteArray("card 3 reads 71.25 C\n");
        QTest::newRow("watchdog status") << QStringList{"watchdog", "3", "--status", "C3"} << 0
                                         << QByteArray("card 3 reports status C3\n");
        QTest::newRow("watchdog not running")
            << QStringList{"watchdog", "3", "--expire"} << 1 << QByteArray();
        // The expected line is the write that the test makes just before it runs the tool. It
        // being the newest entry also shows that the tool's request leaves none of its own.
        QTest::newRow("journal") << QStringList{"journal", "--last", "1"} << 0
                                 << QByteArray("RelOutPortB(4, 1, 7)\n");
        QTest::newRow("journal --clear")
            << QStringList{"journal", "--clear"} << 0 << QByteArray("journal cleared\n");
        // The number is above the largest pid Linux gives out, 4194304, so no running program can
        // have it.
        QTest::newRow("no such program")
            << QStringList{"--pid", "999999999", "list"} << 2 << QByteArray();
    }

    void toolCommands()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QByteArray, out);

        // Puts one known call into the journal, for the rows that print it or clear it.
        RelOutPortB(kGeneric, 1, 7);
        const ToolRun run = RunTool(arguments);
        QVERIFY2(run.status == status, run.err);
        // list prints every card, so only its end, the lines of card 4, is compared.
        if (arguments.first() == "list") {
            QVERIFY2(run.out.endsWith(out), run.out);
        } else {
            QCOMPARE(run.out, out);
        }
        // The tool writes to stderr exactly when it fails.
        QCOMPARE(run.err.isEmpty(), status == 0);

        // The effect, seen through the library.
        const QString command = arguments.first();
        if (command == "cos" && status == 0) {
            // Group 1 has its ports at offsets 4 to 6, so offset 4 is its first byte, "a" in the
            // row. The whole change latches a single interrupt.
            QCOMPARE(RelInPortB(kCos2, 4), 0x0Au);
            QCOMPARE(keldro::sim::LatchedInterrupts(kCos2), 1u);
        } else if (command == "raise" && status == 0) {
            // Interrupts at a rate need time to arrive, so the count is polled and not read once.
            QTRY_VERIFY_WITH_TIMEOUT(keldro::sim::LatchedInterrupts(kGeneric) > 0, 5000);
        } else if (command == "fault") {
            // Cleared first, so that the 5 below can only come from this wait.
            errno = 0;
            QCOMPARE(WaitForIRQ(kGeneric), 0u);
            QCOMPARE(errno, 5);
        } else if (command == "storm") {
            // No interrupt was raised, so two waits in a row can return 1 only because the storm
            // answers them.
            QCOMPARE(WaitForIRQ(kGeneric), 1u);
            QCOMPARE(WaitForIRQ(kGeneric), 1u);
        } else if (arguments.contains("--temp")) {
            QCOMPARE(WDGReadTemp(3), 71.25);
        } else if (arguments.contains("--status")) {
            // The row's "C3" has no 0x and is still read as hexadecimal.
            QCOMPARE(WDGReadStatus(3), 0xC3u);
        } else if (arguments.contains("--clear")) {
            QVERIFY(keldro::Journal().empty());
        } else if (status != 0) {
            // Failed commands end up here, also a refused raise. The refused cos row aims at group
            // 0 of card 1, so a byte that got through would show at offset 0.
            QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u);
            QCOMPARE(RelInPortB(kCos2, 0), 0u);
        }
    }

    void toolAsksWhichProgramWhenSeveral()
    {
        ServingProgram other;
        QVERIFY(other.WaitReady());

        // This process and the child both have a socket now, so a command without --pid has no
        // single target.
        const ToolRun ambiguous = RunTool({"raise", "4", "3"});
        QCOMPARE(ambiguous.status, 2);
        QVERIFY2(ambiguous.err.startsWith("keldro-sim: several programs have the simulated "
                                          "library; choose one with --pid:"),
                 ambiguous.err);
        QVERIFY(ambiguous.err.contains("--pid " + Pid(getpid())));
        QVERIFY(ambiguous.err.contains("--pid " + Pid(other.pid())));
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u);

        QCOMPARE(RunTool({"--pid", QString::number(other.pid()), "raise", "4", "3"}).status, 0);
        const ToolRun list = RunTool({"--pid", QString::number(other.pid()), "list"});
        // Exactly 3 also shows that the ambiguous request did not reach the child, or its card
        // would have 6.
        QVERIFY2(list.out.contains("interrupts latched 3,"), list.out);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u); // not this process's card
        QCOMPARE(other.Finish(), 0);
    }

    void toolSweepsSocketsOfEndedPrograms()
    {
        // A socket file left by a program that is gone: bound, never removed.
        const pid_t gone = fork();
        if (gone == 0) {
            // _exit skips the exit handlers and buffers inherited from the test process, which
            // must not run a second time in the child.
            _exit(0);
        }
        // Reaping the child frees its pid. Until then it would remain as a zombie, which still
        // counts as an existing process.
        QCOMPARE(waitpid(gone, nullptr, 0), gone);
        const std::string path =
            keldro::sim::control::SocketPath(OwnSocketDirectory().toStdString(), gone);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminator; the zeroed address and the one byte held back provide it.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind creates the file, and closing the descriptor does not remove it. As nothing listens
        // on it, a connection is refused, as with a program that has died.
        QCOMPARE(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        close(fd);

        const ToolRun run = RunTool({"programs"});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out, Pid(getpid()) + "  " + program_invocation_short_name + "\n");
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
    }

    // A refused bank file is told on stderr and by keldro-sim list, for a
    // program whose stderr nobody sees; the program starts with no cards,
    // also when the file is a FIFO that nothing writes to.
    void listShowsARefusedBankFile_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::addColumn<QByteArray>("fault");
        // 'base' stands on the third line of the file written below, hence ":3:", and its -1 is
        // just under the allowed range.
        QTest::newRow("value out of range")
            << false << QByteArray(":3: 'base' must be an integer from 0 to 0xFFFFFFFF");
        QTest::newRow("FIFO") << true << QByteArray(": not a regular file but a FIFO; not opened");
    }
    void listShowsARefusedBankFile()
    {
        QFETCH(bool, fifo);
        QFETCH(QByteArray, fault);
        QTemporaryDir dir;
        const QString path = dir.filePath("bank.toml");
        if (fifo) {
            // Opening a FIFO for reading normally blocks until someone writes to it. A program
            // that tried would not get as far as "ready", so WaitReady() below covers this too.
            QCOMPARE(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[[card]]\nname = \"A\"\nbase = -1\ndevice = 0x1B40\n");
        }
        ServingProgram program({{"KELDRO_BANK", path.toStdString()}});
        QVERIFY(program.WaitReady());
        const QByteArray line = "libKELDRO: " + path.toLocal8Bit() + fault + "\n";

        // The pid is needed because this test process has a socket as well.
        const ToolRun list = RunTool({"--pid", QString::number(program.pid()), "list"});
        QVERIFY2(list.status == 0, list.err);
        // The message is the whole output: no card lines follow, since the bank is empty.
        QCOMPARE(list.out, line);
        QCOMPARE(program.Finish(), 0);
        QCOMPARE(program.Errors(), line);
    }

    void toolHelp()
    {
        const ToolRun help = RunTool({"--help"});
        QVERIFY2(help.status == 0, help.err);
        for (const char *command : {"programs", "list", "raise", "cos", "watchdog", "fault",
                                    "storm", "refuse-abort", "journal", "--pid"}) {
            QVERIFY2(help.out.contains(command), command);
        }
        // A call without arguments counts as an error, unlike a request for help.
        const ToolRun nothing = RunTool({});
        QVERIFY(nothing.status != 0);
    }
};

// qExec returns 0 when all tests passed, and the value is handed on unchanged. The caller must
// have an application object, which ServingProgram needs for its path.
int sockettest::RunProcessTests(int argc, char **argv)
{
    ProcessTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "ProcessTests.moc"
