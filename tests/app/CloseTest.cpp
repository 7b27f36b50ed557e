// Closing the window with interrupt workers on several cards: some blocked in
// the driver, some in the middle of a hand-over under an interrupt storm, one
// whose abort the driver refuses. The whole program's run and end (the same
// sequence main() runs) goes in a child process, again and again, since a
// race shows only now and then; each run must exit cleanly and at once. The
// run ends either by the window's close or by the application's exit with the
// window still open, which the program's end then closes.
#include "IRQThreadUnit.h"
#include "MainUnit.h"
#include "ProgramRun.h"
#include "WindowFixture.h"
#include "support/ChildProcess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>

// What the process's exit may take beyond the program end's wait for the
// workers (set per build: sanitizers and the emulator exit slowly).
#ifndef CORVANE_CLOSE_EXIT_HEADROOM_MS
#define CORVANE_CLOSE_EXIT_HEADROOM_MS 4500
#endif

namespace {

const char *const ChildSwitch = "--close-child";
// How the child's run ends.
const char *const ByClose = "close";
const char *const ByExit = "exit";

// What the child's run does to the cards.
constexpr int32_t Blocked = 0;    // generic detection, blocked in the driver
constexpr int32_t CosBlocked = 1; // change-of-state detection, blocked in the driver
constexpr int32_t Storm = 2;      // generic detection under an interrupt storm
constexpr int32_t Refused = 3;    // blocked in the driver, which refuses to abort it
constexpr int32_t CosStorm = 4;   // change-of-state detection under an interrupt storm

keldro::BankSetup ChildBank()
{
    keldro::BankSetup bank;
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
    return keldro::WaitPending(Blocked) && keldro::WaitPending(CosBlocked) &&
           keldro::WaitPending(Refused) &&
           CardData[static_cast<std::size_t>(Storm)].IRQCount > 50 &&
           keldro::DeliveredInterrupts(CosStorm) > 50;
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

// Keeps the card table as it was when the window got its close event, and
// counts those events.
class CloseWatch : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            ++Closes;
            AtClose = CardData;
        }
        return false;
    }
    int Closes = 0;
    std::vector<TCardData> AtClose;
};

// The child: the program's run with scripted presses and an end at a
// random moment once every worker is where the test wants it. Exit code 0
// when the window was closed once, nothing reached it after that, and every
// worker that could end was reclaimed.
int RunChild(int argc, char **argv, bool byExit)
{
    QApplication application(argc, argv);
    keldro::UseBank(ChildBank());
    keldro::sim::SetAbortRefused(Refused, true);
    keldro::sim::SetStorm(Storm, true);
    keldro::sim::SetStorm(CosStorm, true);

    CloseWatch watch;
    bool openAtExit = false;
    QTimer script;
    script.setInterval(1);
    QObject::connect(&script, &QTimer::timeout, [&] {
        if (!Ready())
            return;
        script.stop();
        QTimer::singleShot(QRandomGenerator::global()->bounded(20), [&] {
            std::fputs("closing\n", stdout);
            std::fflush(stdout);
            if (byExit) {
                // Leaves the event loop with the window open: the program's
                // end must close it before it ends the workers.
                openAtExit = MainForm != nullptr && watch.Closes == 0;
                QCoreApplication::exit(0);
            } else {
                MainForm->close();
            }
        });
    });
    QTimer::singleShot(0, [&] {
        MainForm->installEventFilter(&watch);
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
    if (watch.Closes != 1 || (byExit && !openAtExit))
        return 4; // the run did not end the way the test asked
    if (!SameRecords(watch.AtClose, CardData))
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
    void closeWithWorkersOnSeveralCards_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<int>("runs");
        QTest::newRow("window closed") << QString::fromLatin1(ByClose) << 20;
        QTest::newRow("application exits, window open") << QString::fromLatin1(ByExit) << 5;
    }
    void closeWithWorkersOnSeveralCards()
    {
        QFETCH(QString, end);
        QFETCH(int, runs);
        // The program's end waits up to WorkerEndBound for the worker whose
        // abort the driver refuses; the rest of the exit gets the headroom.
        // Well short of a hang, and of the child's 20 s before it is killed.
        constexpr qint64 exitBoundMs =
            std::chrono::milliseconds(WorkerEndBound).count() + CORVANE_CLOSE_EXIT_HEADROOM_MS;
        const std::vector<std::string> arguments{ChildSwitch, end.toStdString()};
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
            QVERIFY2(took < exitBoundMs,
                     qPrintable(QStringLiteral("took %1 ms from close to exit, bound %2 ms; ")
                                    .arg(took)
                                    .arg(exitBoundMs) +
                                about));
            slowest = std::max(slowest, took);
        }
        qInfo("slowest close to exit: %lld ms (bound %lld ms)", slowest, exitBoundMs);
    }
};

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], ChildSwitch) == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return RunChild(1, argv, std::strcmp(argv[2], ByExit) == 0);
    }
    QCoreApplication application(argc, argv);
    CloseTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "CloseTest.moc"
