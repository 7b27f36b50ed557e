// Kernel watchdogs against stand-in files: their bank file keys, the
// watchdog functions and the status register, refusals, and the stop at exit
// and on signals.
#include "StandInDriver.h"
#include "support/FakeSystem.h"

#include <KELDRO.h>
#include <QCoreApplication>
#include <QFile>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <keldro/kernelwatchdog/KernelWatchdogSetup.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using keldrotest::Driver;
using keldrotest::FakeSystem;
using keldrotest::JournalHas;
using keldrotest::StandInDriver;

extern char **environ;

namespace {

// A card name as QueryCardInfo hands it in either edition's characters.
[[maybe_unused]] QString NameText(const char16_t *name)
{
    return QString::fromUtf16(name);
}
[[maybe_unused]] QString NameText(const char *name)
{
    return QString::fromUtf8(name);
}

// Set in a forked child only: its exit would report the parent's
// allocations as leaks under LeakSanitizer.
volatile bool forkedChild = false;

const QByteArray kOneWatchdog = "[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                                "accept_restart = true\n";

void SetNowayout(const FakeSystem &system, const QByteArray &text)
{
    const QString file = "sys/class/watchdog/watchdog0/nowayout";
    if (text.isEmpty()) {
        QFile::remove(system.Path(file));
    } else {
        system.Write(file, 0, text);
    }
}

// The program a signal case runs: this one, started afresh, so that it
// begins with the default signal actions rather than QtTest's, and with no
// watchdog started yet. It starts watchdog0 of the bank at ROOT, sets what
// it does with the signal (HOW), and has the signal raised.
constexpr const char *kSignalChild = "--signal-child";

int childSignal = 0;
std::string childDevice;

// Whether the stand-in device holds the magic 'V'. Async-signal-safe.
bool DeviceHoldsV()
{
    const int fd = open(childDevice.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = 0;
    const bool magic = fd >= 0 && read(fd, &byte, 1) == 1 && byte == 'V';
    if (fd >= 0) {
        close(fd);
    }
    return magic;
}

// The program's own handlers: each ends the program with 42 when the
// watchdog had been closed before it ran.
void EndingHandler(int number)
{
    _exit(number == childSignal && DeviceHoldsV() ? 42 : 43);
}

void EndingInfoHandler(int number, siginfo_t *info, void *)
{
    const bool passedOn = number == childSignal && info != nullptr && info->si_signo == number &&
                          info->si_pid == getpid();
    _exit(passedOn && DeviceHoldsV() ? 42 : 43);
}

volatile sig_atomic_t handled = 0;

// Ends the program with the signal's default action, as crash reporters do;
// a second call means the default never came back.
void OneShotHandler(int number)
{
    if (handled != 0) {
        _exit(44);
    }
    handled = 1;
    raise(number);
}

void ReturningHandler(int)
{
    handled = 1;
}

// The descriptor the library holds for the stand-in device.
int DeviceDescriptor()
{
    const auto device = std::filesystem::canonical(childDevice);
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == device) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// The program went on after its handler: the watchdog counts as stopped, and
// the library never touches the descriptor number again, which by now may
// be another file's.
[[noreturn]] void GoOnAfterHandler(int deviceFd, const std::string &otherPath)
{
    if (handled != 1) {
        _exit(4);
    }
    // Another file at the number, whether the system gives it that one or not.
    const int other = open(otherPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (other < 0 || deviceFd < 0 || dup2(other, deviceFd) != deviceFd) {
        _exit(5);
    }
    if (other != deviceFd) {
        close(other);
    }
    if (RelInPortB(0, 4) != 0 || WDGPet(0) != 0 || WDGStop(0) != 0) {
        _exit(6);
    }
    char byte = 0;
    if (fcntl(deviceFd, F_GETFD) == -1 || pread(deviceFd, &byte, 1, 0) != 0) {
        _exit(7);
    }
    _exit(0);
}

std::atomic<pid_t> idleThread = 0;

// A thread that blocks no signal and does nothing: a signal sent to the
// process while the thread in the library holds it back goes there.
void StartIdleThread()
{
    std::thread([] {
        idleThread = gettid();
        for (;;) {
            pause();
        }
    }).detach();
}

char idleSyscallPath[64] = {};
long idlePause = -1;

// The system call the idle thread is blocked in, as the kernel tells it; -1
// while it runs or where the kernel does not tell. Async-signal-safe.
long IdleSyscall()
{
    const int fd = open(idleSyscallPath, O_RDONLY | O_CLOEXEC);
    char text[32] = {};
    const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    if (got <= 0 || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    long number = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; ++c) {
        number = number * 10 + (*c - '0');
    }
    return number;
}

// Run where the first handler is about to write the magic character, with a
// second ending signal just sent to the process: until the idle thread,
// which takes it, blocks in something else than its pause, that is, waits
// in its own handler for the first. A handler that does not wait ends the
// program meanwhile. Bounded, for kernels that do not tell.
void WaitForIdleHandler()
{
    constexpr timespec kStep{0, 1000000};
    for (int step = 0; step < 60000; ++step) {
        const long now = IdleSyscall();
        if (now >= 0 && now != idlePause) {
            return;
        }
        nanosleep(&kStep, nullptr);
    }
}

volatile bool keepRecursing = true;

// Overflows the stack: every call keeps a page of its own.
__attribute__((noinline)) int Recurse(int depth)
{
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    const int deeper = keepRecursing ? Recurse(depth + 1) : 0;
    return deeper + page[0];
}

// The ways a signal meets a watchdog being started or stopped, each at the
// moment that would leave it running if nothing held the signal back.
bool RunMoment(int number, const std::string &how)
{
    using keldrotest::SendSignalAt;
    using keldrotest::SignalMoment;
    const bool toProcess = how.ends_with("to the process");
    if (toProcess) {
        StartIdleThread();
    }
    if (how.starts_with("at the first open")) {
        SendSignalAt(SignalMoment::AfterOpen, number, toProcess);
        return WDGStart(0) == 1;
    }
    if (how == "at a later open") {
        if (WDGStart(0) != 1 || WDGStop(0) != 1 || truncate(childDevice.c_str(), 0) != 0) {
            return false;
        }
        SendSignalAt(SignalMoment::AfterOpen, number, false);
        return WDGStart(0) == 1;
    }
    if (how.starts_with("at the stop")) {
        if (WDGStart(0) != 1) {
            return false;
        }
        SendSignalAt(SignalMoment::BeforeMagic, number, toProcess);
        return WDGStop(0) == 1;
    }
    if (how == "second signal to the process in the handler") {
        StartIdleThread();
        while (idleThread == 0) {
            std::this_thread::yield();
        }
        std::snprintf(idleSyscallPath, sizeof idleSyscallPath, "/proc/self/task/%d/syscall",
                      static_cast<int>(idleThread));
        for (int tries = 0; tries < 60000 && (idlePause = IdleSyscall()) < 0; ++tries) {
            usleep(1000); // until it blocks in its pause
        }
        if (WDGStart(0) != 1) {
            return false;
        }
        keldrotest::AfterMagicSignal(WaitForIdleHandler);
        SendSignalAt(SignalMoment::BeforeMagic, SIGINT, true);
        raise(number);
        return true;
    }
    if (how == "second signal in the handler") {
        if (WDGStart(0) != 1) {
            return false;
        }
        SendSignalAt(SignalMoment::BeforeMagic, SIGINT, false);
        raise(number);
        return true;
    }
    if (how == "stack overflow") {
        if (WDGStart(0) != 1) {
            return false;
        }
        return Recurse(0) != 0;
    }
    return false;
}

[[noreturn]] void RunSignalChild(const std::string &root, int number, const std::string &how)
{
    keldro::UseSystemRoot(root);
    std::string error;
    const auto bank = keldro::LoadBankFile(root + "/home/bank.toml", error);
    if (!bank) {
        _exit(2);
    }
    keldro::UseBank(*bank);
    childSignal = number;
    childDevice = root + "/dev/watchdog0";
    keldrotest::LogMagicTo((root + "/magic-by-program").c_str());
    struct sigaction action = {};
    if (how == "handler") {
        action.sa_handler = EndingHandler;
    } else if (how == "info handler") {
        action.sa_sigaction = EndingInfoHandler;
        action.sa_flags = SA_SIGINFO;
    } else if (how == "one-shot handler") {
        action.sa_handler = OneShotHandler;
        action.sa_flags = static_cast<int>(SA_RESETHAND);
    } else if (how == "returning handler") {
        action.sa_handler = ReturningHandler;
    } else if (how == "ignored") {
        action.sa_handler = SIG_IGN;
    } else {
        action.sa_handler = SIG_DFL;
    }
    sigaction(number, &action, nullptr);
    prctl(PR_SET_DUMPABLE, 0); // no core files from SIGQUIT, SIGABRT, SIGSEGV
    if (how.starts_with("at ") || how.starts_with("second ") || how == "stack overflow") {
        if (!RunMoment(number, how)) {
            _exit(3);
        }
        // A signal sent to the process ends it from the other thread, which
        // may still be at it; one raised here has ended it already.
        for (int tenths = 0; how.ends_with("to the process") && tenths < 300; ++tenths) {
            usleep(100000);
        }
        _exit(0);
    }
    if (WDGStart(0) != 1) {
        _exit(3);
    }
    const int deviceFd = DeviceDescriptor();
    if (how == "abort") {
        std::abort();
    }
    raise(number);
    if (how == "returning handler") {
        GoOnAfterHandler(deviceFd, root + "/other");
    }
    _exit(0); // the signal ended nothing; nor may exit handlers run
}

// Signal cases that end the program by any signal, or in any way but a
// clean exit.
constexpr int kAnySignal = -1;
constexpr int kAnyEnd = -2;

// Runs the signal case; its wait status.
int RunSignalCase(const FakeSystem &system, int number, const QString &how)
{
    std::vector<std::string> command;
    if (const std::string emulator = WATCHDOG_TEST_EMULATOR; !emulator.empty()) {
        command.push_back(emulator);
    }
    command.push_back(QCoreApplication::applicationFilePath().toStdString());
    command.push_back(kSignalChild);
    command.push_back(system.Path("").toStdString());
    command.push_back(std::to_string(number));
    command.push_back(how.toStdString());
    std::vector<std::string> environment{"KELDRO_SIM_SOCKET=off"};
    for (char **entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    // Made before the fork: the child of a threaded process may only make
    // system calls.
    std::vector<char *> argv;
    for (std::string &argument : command) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return status;
}

} // namespace

// LeakSanitizer asks the program whether to check at exit.
extern "C" int __lsan_is_turned_off()
{
    return forkedChild ? 1 : 0;
}

class KernelWatchdogTests : public QObject
{
    Q_OBJECT

private slots:
    void watchdogCardKeys()
    {
        FakeSystem system;
        std::string error;
        const auto bank = keldro::LoadBankFile(system
                                                   .WriteBank(R"(
[[card]]
watchdog = "/dev/watchdog"
base = 0x2A0
accept_restart = true

[[card]]
watchdog = "/dev/watchdog12"
base = 0x2A8
device = 0x3D80
name = "Second"
)")
                                                   .toStdString(),
                                               error);
        QVERIFY2(bank, error.c_str());
        using keldro::kernelwatchdog::KernelWatchdogSetup;
        const auto *first = dynamic_cast<const KernelWatchdogSetup *>(bank->cards[0].device.get());
        const auto *second = dynamic_cast<const KernelWatchdogSetup *>(bank->cards[1].device.get());
        QVERIFY(first != nullptr && second != nullptr);
        QCOMPARE(first->sysfsName, std::string("watchdog0"));
        QVERIFY(first->acceptRestart);
        QVERIFY(first->baseGiven && !first->nameGiven && !first->deviceIdGiven);
        QCOMPARE(bank->cards[0].deviceId, 0x3F80u); // a watchdog's identifier unless given
        QCOMPARE(second->sysfsName, std::string("watchdog12"));
        QVERIFY(!second->acceptRestart);
        QVERIFY(second->nameGiven && second->deviceIdGiven);
        QCOMPARE(bank->cards[1].deviceId, 0x3D80u);
    }

    void watchdog()
    {
        FakeSystem system;
        system.AddWatchdog(0, "0x8000");
        system.AddWatchdog(1, "0x0");
        system.UseBankText(R"([[card]]
watchdog = "/dev/watchdog0"
base = 0x2A0
accept_restart = true
[[card]]
watchdog = "/dev/watchdog1"
base = 0x2B0
)");
        uint32_t id = 0;
        uint32_t base = 0;
        uint32_t size = 64;
        KeldroChar name[64] = {};
        QCOMPARE(QueryCardInfo(0, &id, &base, &size, name), 1u);
        QCOMPARE(id, 0x3F80u);
        QCOMPARE(base, 0x2A0u);
        QCOMPARE(NameText(name), QString("Watchdog watchdog0 (Test timer)"));

        // Before the start nothing opens the device: status from sysfs.
        QCOMPARE(WDGReadStatus(0), 0x8000u);
        QVERIFY(std::isnan(WDGReadTemp(0)));
        QCOMPARE(InPortB(0x2A4), uint16_t{0});
        QCOMPARE(WDGPet(0), 0u);
        QCOMPARE(WDGStop(0), 0u);

        QCOMPARE(WDGSetTimeout(0, 2000.0, 2.08333), 2000.0);
        QCOMPARE(WDGSetTimeout(0, 1000.5, 2.08333), 2000.0);
        QCOMPARE(WDGSetTimeout(0, -1.0, 2.08333), 0.0);
        QCOMPARE(WDGSetTimeout(0, 0.0, 2.08333), 1000.0);
        QCOMPARE(WDGHandleIRQ(0, 3), 0u);
        QCOMPARE(AbortRequest(0), 0u);

        QCOMPARE(WDGStart(1), 0u);
        QVERIFY(JournalHas("DeviceFault", "accept_restart = true"));
        QCOMPARE(RelInPortB(1, 4), uint16_t{0});

        QCOMPARE(WDGStart(0), 1u);
        // A driver that tells no time left: the library's own count.
        const std::optional<double> left = keldro::WatchdogTimeLeft(0);
        QVERIFY(left && *left >= 0.0 && *left <= 1000.0);
        QCOMPARE(InPortB(0x2A4), uint16_t{1});
        QCOMPARE(RelInPortB(0, 4), uint16_t{1});
        QCOMPARE(RelInPortL(0, 4), 1u);
        QCOMPARE(RelInPortL(0, 1), 0x01000000u);
        QCOMPARE(RelInPortB(0, 8), uint16_t{0xFF});
        QCOMPARE(InPortB(0x2A8), uint16_t{0xFF});
        // No keepalive: the one-second timeout runs out.
        QTRY_COMPARE_WITH_TIMEOUT(RelInPortB(0, 4), uint16_t{0}, 30000);
        QCOMPARE(WDGStop(0), 1u);
        QCOMPARE(system.Read("dev/watchdog0", 0, 16), QByteArray("V"));
        QCOMPARE(WDGStop(0), 0u);
    }

    // A program that ends normally leaves no watchdog of its own to run out.
    void startedWatchdogStoppedAtExit()
    {
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.UseBankText("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n"
                           "accept_restart = true\n");
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // No test macros here: the child only reports through its status.
            forkedChild = true;
            std::exit(WDGStart(0) == 1 ? 0 : 3);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(system.Read("dev/watchdog0", 0, 16), QByteArray("V"));
    }

    // Every signal that ends a program stops its watchdogs first, then ends
    // it as the signal would have, or hands the signal to the program's own
    // handler. An ignored signal ends nothing and stops nothing.
    void endingSignal_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("killedBy"); // 0: it exited
        QTest::addColumn<int>("exitCode");
        // The magic close the program made itself; its guard stops the
        // watchdog in every case, once the program is gone.
        QTest::addColumn<QByteArray>("byProgram");
        for (const int number :
             {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS, SIGTRAP, SIGIO, SIGPWR, SIGSTKFLT}) {
            QTest::addRow("%s", sigabbrev_np(number))
                << number << "default" << number << 0 << QByteArray("V");
        }
        // glibc keeps the first real-time signals for itself.
        for (const int number : {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX}) {
            QTest::addRow("RT %d", number) << number << "default" << number << 0 << QByteArray("V");
        }
        QTest::newRow("abort") << SIGABRT << "abort" << SIGABRT << 0 << QByteArray("V");
        QTest::newRow("TERM handler") << SIGTERM << "handler" << 0 << 42 << QByteArray("V");
        QTest::newRow("INT info handler") << SIGINT << "info handler" << 0 << 42 << QByteArray("V");
        QTest::newRow("TERM one-shot handler")
            << SIGTERM << "one-shot handler" << SIGTERM << 0 << QByteArray("V");
        QTest::newRow("HUP handler returns")
            << SIGHUP << "returning handler" << 0 << 0 << QByteArray("V");
        QTest::newRow("HUP ignored") << SIGHUP << "ignored" << 0 << 0 << QByteArray();
        QTest::newRow("PIPE handler") << SIGPIPE << "handler" << 0 << 42 << QByteArray("V");
        QTest::newRow("USR1 ignored") << SIGUSR1 << "ignored" << 0 << 0 << QByteArray();
        QTest::newRow("RTMAX ignored") << SIGRTMAX << "ignored" << 0 << 0 << QByteArray();
        // The handler runs on the alternate stack the library gave the
        // thread that started the watchdog. A sanitizer's own handler may
        // end the program its way after ours: any end but a clean exit.
        QTest::newRow("stack overflow")
            << SIGSEGV << "stack overflow" << kAnyEnd << 0 << QByteArray("V");
        // The moments between a watchdog's open and its listing, between
        // taking it off the list and its magic close, and inside the
        // handler: a signal there is held back until the watchdog is
        // safe, then ends the program.
        for (const char *how : {"at the first open", "at a later open", "at the stop"}) {
            // A later open follows a start and a stop of its own.
            const QByteArray magic(how == std::string("at a later open") ? "VV" : "V");
            QTest::addRow("TERM %s", how) << SIGTERM << how << SIGTERM << 0 << magic;
        }
        // SIGKILL, which nothing holds back, between the open that starts
        // the watchdog and its hand-over: the guard, told the device before
        // the open, opens it again to stop it.
        QTest::newRow("KILL at the first open")
            << SIGKILL << "at the first open" << SIGKILL << 0 << QByteArray();
        for (const char *how :
             {"at the first open, to the process", "at the stop, to the process"}) {
            QTest::addRow("TERM %s", how) << SIGTERM << how << SIGTERM << 0 << QByteArray("V");
        }
        QTest::newRow("INT in the TERM handler")
            << SIGTERM << "second signal in the handler" << kAnySignal << 0 << QByteArray("V");
        // Taken by another thread while the first handler closes: it waits
        // for the close rather than end the program first.
        QTest::newRow("INT to the process in the TERM handler")
            << SIGTERM << "second signal to the process in the handler" << kAnySignal << 0
            << QByteArray("V");
    }

    void endingSignal()
    {
        QFETCH(int, number);
        QFETCH(QString, how);
        QFETCH(int, killedBy);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, byProgram);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.WriteBank(kOneWatchdog);
        const int status = RunSignalCase(system, number, how);
        if (killedBy == kAnyEnd) {
            QVERIFY2(status != 0 && status != -1, qPrintable(QString::number(status, 16)));
        } else if (killedBy == kAnySignal) {
            QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status, 16)));
        } else if (killedBy != 0) {
            QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status, 16)));
            QCOMPARE(WTERMSIG(status), killedBy);
        } else {
            QVERIFY2(WIFEXITED(status), qPrintable(QString::number(status, 16)));
            QCOMPARE(WEXITSTATUS(status), exitCode);
        }
        QCOMPARE(system.Read("magic-by-program", 0, 16), byProgram);
        QTRY_COMPARE_WITH_TIMEOUT(system.Read("dev/watchdog0", 0, 16), QByteArray("V"), 60000);
    }

    // A driver with nowayout cannot be stopped once opened, so it is not
    // opened unless the bank file accepts that; nor is one that may have it.
    void nowayoutRefused_data()
    {
        QTest::addColumn<QByteArray>("nowayout"); // empty: no such file
        QTest::newRow("nowayout") << QByteArray("1\n");
        QTest::newRow("unreadable") << QByteArray();
    }

    void nowayoutRefused()
    {
        QFETCH(QByteArray, nowayout);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        SetNowayout(system, nowayout);
        system.UseBankText(kOneWatchdog);
        const StandInDriver driver;
        QCOMPARE(WDGStart(0), 0u);
        QVERIFY(JournalHas("DeviceFault", "WDGStart refused: the driver has nowayout"));
        QVERIFY(JournalHas("DeviceFault", "accept_nowayout = true"));
        QCOMPARE(driver.Opens(), 0);
        QCOMPARE(RelInPortB(0, 4), uint16_t{0});
    }

    // The magic close would not stop a driver with nowayout, and a closed
    // watchdog can no longer be petted: WDGStop leaves it open and running.
    void stopWithNowayout_data()
    {
        QTest::addColumn<QByteArray>("atStart");
        QTest::addColumn<QByteArray>("bank");
        QTest::newRow("accepted") << QByteArray("1\n") << kOneWatchdog + "accept_nowayout = true\n";
        QTest::newRow("set since the start") << QByteArray("0\n") << kOneWatchdog;
    }

    void stopWithNowayout()
    {
        QFETCH(QByteArray, atStart);
        QFETCH(QByteArray, bank);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        SetNowayout(system, atStart);
        system.UseBankText(bank);
        const StandInDriver driver;
        QCOMPARE(WDGStart(0), 1u);
        SetNowayout(system, "1\n");
        QCOMPARE(WDGStop(0), 0u);
        QVERIFY(JournalHas("DeviceFault", "WDGStop refused: the driver has nowayout"));
        QCOMPARE(system.Read("dev/watchdog0", 0, 16), QByteArray());
        QCOMPARE(RelInPortB(0, 4), uint16_t{1}); // within its 60 s
        QCOMPARE(WDGPet(0), 1u);
    }

    // A start that would leave the driver running its own timeout rather
    // than the one WDGSetTimeout answered fails, and stops it again.
    void refusedTimeout_data()
    {
        QTest::addColumn<Driver>("driver");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("why");
        QTest::newRow("out of range")
            << Driver{} << 601
            << "refused a timeout of 601 s: /dev/watchdog0: Invalid argument "
               "(it takes 1 to 600 s); it runs with its own timeout of 60 s";
        Driver fixed;
        fixed.setsTimeout = false;
        QTest::newRow("fixed timeout")
            << fixed << 5 << "refused a timeout of 5 s: /dev/watchdog0: Operation not supported";
        Driver noIoctls;
        noIoctls.watchdogIoctls = false;
        QTest::newRow("no watchdog ioctls")
            << noIoctls << 5
            << "refused a timeout of 5 s: /dev/watchdog0: Inappropriate ioctl for device (it "
               "cannot change its timeout)";
    }

    void refusedTimeout()
    {
        QFETCH(Driver, driver);
        QFETCH(int, seconds);
        QFETCH(QString, why);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.Write("sys/class/watchdog/watchdog0/min_timeout", 0, "1\n");
        system.Write("sys/class/watchdog/watchdog0/max_timeout", 0, "600\n");
        system.UseBankText(kOneWatchdog);
        const StandInDriver standIn(driver);
        QCOMPARE(WDGSetTimeout(0, seconds * 1000.0, 2.08333), seconds * 1000.0);
        QCOMPARE(WDGStart(0), 0u);
        QVERIFY(JournalHas("DeviceFault", "WDGStart failed: the driver " + why.toStdString()));
        QCOMPARE(system.Read("dev/watchdog0", 0, 16), QByteArray("V"));
        QCOMPARE(RelInPortB(0, 4), uint16_t{0});
        QCOMPARE(WDGStop(0), 0u);
    }

    // Closing would not stop it, only leave no one to pet it: it runs on,
    // open, with the driver's own timeout.
    void refusedTimeoutWithNowayout()
    {
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        SetNowayout(system, "1\n");
        system.UseBankText(kOneWatchdog + "accept_nowayout = true\n");
        const StandInDriver driver;
        QCOMPARE(WDGSetTimeout(0, 601000.0, 2.08333), 601000.0);
        QCOMPARE(WDGStart(0), 0u);
        QVERIFY(JournalHas("DeviceFault", "the watchdog runs on and cannot be stopped"));
        QCOMPARE(system.Read("dev/watchdog0", 0, 16), QByteArray());
        QCOMPARE(RelInPortB(0, 4), uint16_t{1}); // within its own 60 s
        QCOMPARE(WDGPet(0), 1u);
    }

    // Refused while running, the timeout it had stays, and starting again
    // applies that one.
    void refusedTimeoutWhileRunning()
    {
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.UseBankText(kOneWatchdog);
        const StandInDriver driver;
        QCOMPARE(WDGSetTimeout(0, 30000.0, 2.08333), 30000.0);
        QCOMPARE(WDGStart(0), 1u);
        QCOMPARE(WDGSetTimeout(0, 601000.0, 2.08333), 0.0);
        QVERIFY(JournalHas("DeviceFault", "refused a timeout of 601 s"));
        QCOMPARE(WDGStart(0), 1u);
        QCOMPARE(driver.Timeout(), 30);
        QCOMPARE(RelInPortB(0, 4), uint16_t{1});
    }

    // A driver that gives no timeout: the bit follows its time left, and
    // without that reads 1 until WDGStop.
    void driverWithoutTimeout_data()
    {
        QTest::addColumn<bool>("tellsTimeLeft");
        QTest::newRow("time left") << true;
        QTest::newRow("nothing") << false;
    }

    void driverWithoutTimeout()
    {
        QFETCH(bool, tellsTimeLeft);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.UseBankText(kOneWatchdog);
        Driver silent;
        silent.setsTimeout = false;
        silent.timeout = 0;
        if (tellsTimeLeft) {
            silent.timeLeft = 5;
        }
        const StandInDriver driver(silent);
        QCOMPARE(WDGStart(0), 1u);
        QVERIFY(JournalHas("DeviceNote", "the driver gives no timeout"));
        QCOMPARE(RelInPortB(0, 4), uint16_t{1});
        // Tools read the driver's whole seconds; without them nobody can tell.
        QCOMPARE(keldro::WatchdogTimeLeft(0),
                 tellsTimeLeft ? std::optional<double>(5000.0) : std::nullopt);
        if (tellsTimeLeft) {
            driver.SetTimeLeft(0);
            QCOMPARE(RelInPortB(0, 4), uint16_t{0});
        }
        QCOMPARE(WDGStop(0), 1u);
        QCOMPARE(RelInPortB(0, 4), uint16_t{0});
        QCOMPARE(keldro::WatchdogTimeLeft(0), std::optional<double>(0.0));
    }

    // The device runs out on its own clock, not the library's: the bit
    // falls once the driver's time left reads 0, or, for a driver that
    // tells none, 1.024 times the timeout after the last keepalive, never
    // at the count's end.
    void statusBitWaitsForTheDevice_data()
    {
        QTest::addColumn<bool>("tellsTimeLeft");
        QTest::newRow("time left") << true;
        QTest::newRow("no time left") << false;
    }

    void statusBitWaitsForTheDevice()
    {
        using Clock = std::chrono::steady_clock;
        using namespace std::chrono_literals;
        QFETCH(bool, tellsTimeLeft);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.UseBankText(kOneWatchdog);
        Driver driver;
        if (tellsTimeLeft) {
            driver.timeLeft = 1;
        }
        const StandInDriver standIn(driver);
        QCOMPARE(WDGSetTimeout(0, 1000.0, 2.08333), 1000.0);
        QCOMPARE(WDGStart(0), 1u);
        const auto petted = Clock::now(); // the last keepalive comes after this
        QCOMPARE(WDGPet(0), 1u);
        if (tellsTimeLeft) {
            // Past the count and its margin, the driver still tells time left.
            while (Clock::now() < petted + 1100ms) {
                QCOMPARE(RelInPortB(0, 4), uint16_t{1});
                std::this_thread::sleep_for(1ms);
            }
            standIn.SetTimeLeft(0);
            QCOMPARE(RelInPortB(0, 4), uint16_t{0});
        } else {
            auto seenAt = Clock::now();
            for (const auto giveUp = petted + 30s; seenAt < giveUp; seenAt = Clock::now()) {
                if (RelInPortB(0, 4) == 0) {
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
            const auto read = Clock::now(); // the read's own time lies before this
            QVERIFY(seenAt < petted + 30s);
            QVERIFY2(read - petted >= 1024ms,
                     qPrintable(QString::number(
                         std::chrono::duration<double, std::milli>(read - petted).count())));
        }
        QCOMPARE(WDGStop(0), 1u);
    }

    // Another program holds it: say so, and how to find which.
    void busyWatchdog_data()
    {
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<QString>("finder");
        QTest::newRow("watchdog") << QByteArray("/dev/watchdog")
                                  << "'fuser -v /dev/watchdog /dev/watchdog0'";
        QTest::newRow("watchdog2") << QByteArray("/dev/watchdog2") << "'lsof /dev/watchdog2'";
    }

    void busyWatchdog()
    {
        QFETCH(QByteArray, device);
        QFETCH(QString, finder);
        FakeSystem system;
        system.AddWatchdog(0, "0x0");
        system.AddWatchdog(2, "0x0");
        system.UseBankText("[[card]]\nwatchdog = \"" + device +
                           "\"\nbase = 0x2A0\naccept_restart = true\n");
        Driver held;
        held.busy = true;
        const StandInDriver driver(held);
        QCOMPARE(WDGStart(0), 0u);
        QVERIFY(JournalHas("DeviceFault", "another program holds the watchdog open"));
        QVERIFY(JournalHas("DeviceFault", finder.toStdString()));
        QCOMPARE(RelInPortB(0, 4), uint16_t{0});
    }

    void acceptNowayoutKey_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error"); // empty: loaded
        QTest::newRow("watchdog card") << kOneWatchdog + "accept_nowayout = true\n" << QString();
        QTest::newRow("PCI card")
            << QByteArray("[[card]]\npci = \"0000:00:04.0\"\naccept_nowayout = true\n")
            << "bank.toml:3: 'accept_nowayout' is not a key of a PCI card";
        QTest::newRow("simulated card")
            << QByteArray("[[card]]\nname = \"x\"\ndevice = 1\nbase = 0x300\n"
                          "accept_nowayout = true\n")
            << "bank.toml:5: 'accept_nowayout' is a key of real cards";
        QTest::newRow("not a boolean") << kOneWatchdog + "accept_nowayout = 1\n"
                                       << "bank.toml:5: 'accept_nowayout' must be true or false";
    }

    void acceptNowayoutKey()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        FakeSystem system;
        std::string message;
        const auto bank = keldro::LoadBankFile(system.WriteBank(text).toStdString(), message);
        if (!error.isEmpty()) {
            QVERIFY(!bank);
            QVERIFY2(QString::fromStdString(message).contains(error), message.c_str());
            return;
        }
        QVERIFY2(bank, message.c_str());
        using keldro::kernelwatchdog::KernelWatchdogSetup;
        const auto *setup = dynamic_cast<const KernelWatchdogSetup *>(bank->cards[0].device.get());
        QVERIFY(setup != nullptr && setup->acceptNowayout);
    }
};

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], kSignalChild) == 0) {
        RunSignalChild(argv[2], std::atoi(argv[3]), argv[4]);
    }
    QCoreApplication app(argc, argv);
    KernelWatchdogTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "KernelWatchdogTests.moc"
