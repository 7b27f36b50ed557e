// Kernel watchdogs against stand-in files: their bank file keys, the
// watchdog functions and the status register, and the stop at exit.
#include "support/FakeSystem.h"

#include <KELDRO.h>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <keldro/kernelwatchdog/KernelWatchdogSetup.h>
#include <sys/wait.h>
#include <unistd.h>

using keldrotest::FakeSystem;
using keldrotest::JournalHas;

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
};

QTEST_GUILESS_MAIN(KernelWatchdogTests)
#include "KernelWatchdogTests.moc"
