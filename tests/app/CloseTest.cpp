// Closing the window with interrupt workers on several cards: some blocked in
// the driver, some in the middle of a hand-over under an interrupt storm, one
// whose abort the driver refuses. The whole program's run and end (the same
// sequence main() runs) goes in a child process, again and again, since a
// race shows only now and then; each run must exit cleanly and at once.
#include "IRQThreadUnit.h"
#include "MainUnit.h"
#include "ProgramRun.h"
#include "WindowFixture.h"
#include "socket/ChildProcess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>

#ifndef CORVANE_CLOSE_EXIT_BOUND_MS
#define CORVANE_CLOSE_EXIT_BOUND_MS 1000
#endif

namespace {

const char *const ChildSwitch = "--close-child";

// What the child's run does to the cards.
constexpr int32_t Blocked = 0;    // generic detection, blocked in the driver
constexpr int32_t CosBlocked = 1; // change-of-state detection, blocked in the driver
constexpr int32_t Storm = 2;      // generic detection under an interrupt storm
constexpr int32_t Refused = 3;    // blocked in the driver, which refuses to abort it
constexpr int32_t CosStorm = 4;   // change-of-state detection under an interrupt storm

sim::BankSetup ChildBank()
{
    sim::BankSetup bank;
    bank.cards = {Card("Relay", 0x1B40, 0x300), Card("Input", 0x4A20, 0x320),
                  Card("Relay 2", 0x1B40, 0x340), Card("Relay 3", 0x1B40, 0x360),
                  Card("Input 2", 0x4A10, 0x380)};
    return bank;
}

void Detect(int32_t card, const char *button)
{
    MainForm->findChild<QComboBox *>(QStringLiteral("CardCombo"))->setCurrentIndex(card);
    MainForm->findChild<QAbstractButton *>(QLatin1StringView(button))->click();
}

bool Ready()
{
    return sim::WaitPending(Blocked) && sim::WaitPending(CosBlocked) && sim::WaitPending(Refused) &&
           CardData[static_cast<std::size_t>(Storm)].IRQCount > 50 &&
           sim::DeliveredInterrupts(CosStorm) > 50;
}

bool SameRecords(const std::vector<TCardData> &a, const std::vector<TCardData> &b)
{
    const auto same = [](const TCardData &x, const TCardData &y) {
        const auto sameSample = [](const TCOSSample &s, const TCOSSample &t) {
            return s.A == t.A && s.B == t.B && s.C == t.C;
        };
        return x.IRQCount == y.IRQCount && x.Log == y.Log &&
               std::equal(x.LastCOSData.begin(), x.LastCOSData.end(), y.LastCOSData.begin(),
                          y.LastCOSData.end(), sameSample);
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same);
}

// The child: the program's run with scripted presses and a close at a
// random moment once every worker is where the test wants it. Exit code 0
// when nothing reached the window after its close and every worker that
// could end was reclaimed.
int RunChild(int argc, char **argv)
{
    QApplication application(argc, argv);
    sim::UseBank(ChildBank());
    sim::SetAbortRefused(Refused, true);
    sim::SetStorm(Storm, true);
    sim::SetStorm(CosStorm, true);

    std::vector<TCardData> atClose;
    QTimer script;
    script.setInterval(1);
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!Ready())
            return;
        script.stop();
        QTimer::singleShot(QRandomGenerator::global()->bounded(20), [&] {
            atClose = CardData;
            std::fputs("closing\n", stdout);
            std::fflush(stdout);
            MainForm->close();
        });
    });
    QTimer::singleShot(0, [&] {
        Detect(Blocked, "GenIRQButton");
        Detect(CosBlocked, "COSIRQButton");
        Detect(Storm, "GenIRQButton");
        Detect(Refused, "GenIRQButton");
        Detect(CosStorm, "COSIRQButton");
        script.start();
    });

    const int code = RunMainWindow();
    if (code != 0)
        return 10 + code;
    if (atClose.empty() || !SameRecords(atClose, CardData))
        return 2; // a hand-over ran after the close
    if (!application.findChildren<TIRQThread *>().isEmpty())
        return 3; // a worker that could end was not reclaimed
    return 0;
}

} // namespace

class CloseTest : public QObject
{
    Q_OBJECT

private slots:
    void closeWithWorkersOnSeveralCards()
    {
        constexpr int runs = 20;
        constexpr qint64 exitBoundMs = CORVANE_CLOSE_EXIT_BOUND_MS;
        const std::vector<std::string> arguments{ChildSwitch};
        qint64 slowest = 0;
        for (int run = 1; run <= runs; ++run) {
            // fork and exec: Qt's own process start is refused by the 32-bit
            // build's emulator.
            sockettest::ChildProcess child(QCoreApplication::applicationFilePath().toStdString(),
                                           arguments, {{"QT_QPA_PLATFORM", "offscreen"}});
            QVERIFY2(child.started(), "cannot start the child");
            const bool closing = child.WaitForOutput("closing\n");
            QElapsedTimer exiting;
            exiting.start();
            const int status = child.Wait();
            const qint64 took = exiting.elapsed();
            const QString about =
                QStringLiteral("run %1: %2").arg(run).arg(QString::fromStdString(child.Errors()));
            QVERIFY2(closing, qPrintable(about));
            QVERIFY2(
                status == 0,
                qPrintable(QStringLiteral("exit status %1 (-1: hangs or killed); ").arg(status) +
                           about));
            QVERIFY2(
                took < exitBoundMs,
                qPrintable(QStringLiteral("took %1 ms from close to exit; ").arg(took) + about));
            slowest = std::max(slowest, took);
        }
        qInfo("slowest close to exit: %lld ms", slowest);
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], ChildSwitch) == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return RunChild(1, argv);
    }
    QCoreApplication application(argc, argv);
    CloseTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CloseTest.moc"
