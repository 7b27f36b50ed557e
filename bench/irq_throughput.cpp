// Interrupts per second through the detection path under an interrupt storm,
// against what the blocking hand-over and the driver's wait call allow alone,
// and how well the window thread keeps serving timers meanwhile.
//
//   irq_throughput [seconds per phase, default 2]
//
// Phases, each on a simulated card in storm mode (every wait returns at once):
//   raw:  a thread calling WaitForIRQ in a loop, no window;
//   bare: a worker handing each interrupt over with the same blocking queued
//         call as TIRQThread, to an empty slot on the window thread;
//   full: the real window and worker: "Detect Generic IRQs" on the selected
//         card, ReceiveGenIRQ and the full refresh at every interrupt; with
//         an empty log, with a 10 MB log in the pane, and with the paint
//         coalescing switched off for comparison.
// During every windowed phase a 10 ms timer measures how late its ticks come.
#include "MainUnit.h"
#include "PaintCoalescer.h"
#include "ProgramRun.h"
#include "sim/Control.h"

#include <KELDRO.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int32_t StormCard = 0;

struct Ticks
{
    double medianMs = 0;
    double p99Ms = 0;
};

struct Phase
{
    double perSecond = 0;
    Ticks late;
    double paintsPerSecond = 0;
};

// Lateness of a periodic 10 ms timer: how much longer than 10 ms each gap
// between two ticks took.
class TickProbe
{
public:
    TickProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (m_last)
                m_lateMs.push_back(std::max(
                    0.0, std::chrono::duration<double, std::milli>(now - *m_last).count() - 10.0));
            m_last = now;
        });
        m_timer.start();
    }
    Ticks Result()
    {
        Ticks ticks;
        if (m_lateMs.empty())
            return ticks;
        std::sort(m_lateMs.begin(), m_lateMs.end());
        ticks.medianMs = m_lateMs[m_lateMs.size() / 2];
        ticks.p99Ms = m_lateMs[std::min(m_lateMs.size() - 1, m_lateMs.size() * 99 / 100)];
        return ticks;
    }

private:
    QTimer m_timer;
    std::optional<Clock::time_point> m_last;
    std::vector<double> m_lateMs;
};

class PaintCount : public QObject
{
public:
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++Paints;
        return false;
    }
    int Paints = 0;
};

// Serves the window thread's events for a while.
void Serve(Seconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(duration), &loop,
                       &QEventLoop::quit);
    loop.exec();
}

// Serves events until condition holds.
template <typename Condition> void ServeUntil(Condition condition)
{
    while (!condition())
        Serve(std::chrono::milliseconds(5));
}

double Raw(Seconds duration)
{
    sim::SetStorm(StormCard, true);
    std::atomic<bool> stop{false};
    uint64_t calls = 0;
    Clock::time_point end;
    const auto start = Clock::now();
    std::thread waiter([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (WaitForIRQ(StormCard) != 0)
                ++calls;
        }
        end = Clock::now();
    });
    std::this_thread::sleep_for(duration);
    stop = true;
    waiter.join();
    sim::SetStorm(StormCard, false);
    return static_cast<double>(calls) / Seconds(end - start).count();
}

// The blocking hand-over alone: TIRQThread's loop with an empty slot.
class BareWorker : public QThread
{
public:
    uint64_t HandedOver = 0; // window thread only

protected:
    void run() override
    {
        while (WaitForIRQ(StormCard) != 0)
            QMetaObject::invokeMethod(
                this, [this] { ++HandedOver; }, Qt::BlockingQueuedConnection);
    }
};

Phase Bare(Seconds duration)
{
    sim::SetStorm(StormCard, true);
    BareWorker worker;
    worker.start();
    Serve(std::chrono::milliseconds(200)); // warm-up
    Phase phase;
    const uint64_t before = worker.HandedOver;
    const auto start = Clock::now();
    {
        TickProbe probe;
        Serve(duration);
        phase.late = probe.Result();
    }
    phase.perSecond =
        static_cast<double>(worker.HandedOver - before) / Seconds(Clock::now() - start).count();
    sim::SetStorm(StormCard, false);
    ServeUntil([&] {
        AbortRequest(StormCard);
        return worker.isFinished();
    });
    return phase;
}

// The real path on the window's selected card.
Phase Full(TMainForm &form, Seconds duration)
{
    const qsizetype logBefore = CardData[StormCard].Log.size();
    sim::SetStorm(StormCard, true);
    form.findChild<QAbstractButton *>(QStringLiteral("GenIRQButton"))->click();
    Serve(std::chrono::milliseconds(200));
    Phase phase;
    PaintCount paints(form.findChild<QLabel *>(QStringLiteral("GenIRQLabel")));
    const uint32_t before = CardData[StormCard].IRQCount;
    const auto start = Clock::now();
    {
        TickProbe probe;
        Serve(duration);
        phase.late = probe.Result();
    }
    const double seconds = Seconds(Clock::now() - start).count();
    phase.perSecond = static_cast<double>(CardData[StormCard].IRQCount - before) / seconds;
    phase.paintsPerSecond = paints.Paints / seconds;
    sim::SetStorm(StormCard, false);
    ServeUntil([] { return sim::WaitPending(StormCard); });
    form.findChild<QAbstractButton *>(QStringLiteral("AbortButton"))->click();
    ServeUntil([&] {
        return CardData[StormCard].Log.size() > logBefore &&
               CardData[StormCard].Log.endsWith(QStringLiteral("IRQ request aborted.\r\n\r\n"));
    });
    return phase;
}

// About 10 MB of text in lines of 100 characters.
QString TenMegabytes()
{
    QString text;
    const qsizetype size = 10 * 1024 * 1024;
    text.reserve(size);
    for (int line = 0; text.size() < size; ++line)
        text += QStringLiteral("%1 ").arg(line, 8, 10, QLatin1Char('0')) + QString(89, u'.') +
                QStringLiteral("\r\n");
    return text;
}

void Print(const char *name, const Phase &phase)
{
    std::printf("%-34s %10.0f /s", name, phase.perSecond);
    if (phase.late.p99Ms > 0 || phase.late.medianMs > 0)
        std::printf("   tick late: median %6.2f ms, p99 %6.2f ms", phase.late.medianMs,
                    phase.late.p99Ms);
    if (phase.paintsPerSecond > 0)
        std::printf("   paints %5.0f /s", phase.paintsPerSecond);
    std::printf("\n");
}

bool Target(const char *what, double value, bool met)
{
    std::printf("  %-52s %8.2f  %s\n", what, value, met ? "met" : "MISSED");
    return met;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const Seconds duration(argc > 1 ? std::atof(argv[1]) : 2.0);
    QApplication application(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    sim::BankSpec bank;
    sim::CardSpec card;
    card.name = "Storm";
    card.deviceId = 0x1B40;
    card.base = 0x300;
    bank.cards = {card};
    sim::UseBank(bank);

    const Phase raw{Raw(duration), {}, 0};
    const Phase bare = Bare(duration);

    auto form = std::make_unique<TMainForm>();
    form->show();
    ServeUntil([&] { return form->isVisible(); });
    const Phase empty = Full(*form, duration);

    auto *coalescer = form->findChild<PaintCoalescer *>();
    form->removeEventFilter(coalescer);
    const Phase uncoalesced = Full(*form, duration);
    form->installEventFilter(coalescer);

    QElapsedTimer filling;
    filling.start();
    form->AddLine(StormCard, TenMegabytes());
    const qint64 fillMs = filling.elapsed();
    const Phase big = Full(*form, duration);

    form->close();
    EndIRQThreads();
    form.reset();

    std::printf("Interrupt storm, %.1f s per phase, Qt %s, %s\n", duration.count(), qVersion(),
                qPrintable(QGuiApplication::platformName()));
    Print("raw wait loop, no window", raw);
    Print("bare hand-over ceiling", bare);
    Print("full path, empty log", empty);
    Print("full path, 10 MB log", big);
    Print("full path, paint every refresh", uncoalesced);
    std::printf("  (putting the 10 MB log in the pane took %lld ms)\n", fillMs);
    std::printf("Ratios\n");
    std::printf("  %-52s %8.2f\n", "bare ceiling / raw wait loop", bare.perSecond / raw.perSecond);
    bool met = true;
    met &= Target("full path / bare ceiling (>= 0.50)", empty.perSecond / bare.perSecond,
                  empty.perSecond >= 0.5 * bare.perSecond);
    met &= Target("10 MB log / empty log (>= 0.90)", big.perSecond / empty.perSecond,
                  big.perSecond >= 0.9 * empty.perSecond);
    met &= Target("tick delay p99, full path, empty log, ms (< 50)", empty.late.p99Ms,
                  empty.late.p99Ms < 50);
    met &= Target("tick delay p99, full path, 10 MB log, ms (< 50)", big.late.p99Ms,
                  big.late.p99Ms < 50);
    return met ? 0 : 1;
}
