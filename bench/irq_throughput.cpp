// Interrupts per second through the detection path under an interrupt storm,
// against what the blocking hand-over and the driver's wait call allow alone,
// and how well the window thread keeps serving timers meanwhile.
//
//   irq_throughput [seconds per round, default 1] [rounds, default 7]
//
// Every round runs each measurement twice: with the threads free to run on
// any CPU, and with the window thread and the worker it starts pinned to the
// one CPU the window thread was on (as taskset would). Unpinned, the wake-up
// of the other thread across CPUs dominates and hides the window's own work;
// pinned, every instruction of the path counts.
//
// Each measurement runs on a simulated card in storm mode (every wait returns
// at once):
//   raw:  a thread calling WaitForIRQ in a loop, no window;
//   bare: a worker handing each interrupt over with the same blocking queued
//         call as TIRQThread, to an empty slot on the window thread;
//   full: the real window and worker: "Detect Generic IRQs" on the selected
//         card, ReceiveGenIRQ and the full refresh at every interrupt; on a
//         card with an empty log and on one with a 10 MB log, in alternate
//         rounds, and once with the paint coalescing switched off.
// The measurements take turns, round after round, so that all see the same
// load; each is reported by its best round (what the path can do when the
// rest of the machine leaves it alone: a blocking ping-pong between two
// threads is very sensitive to a third process taking a core) and its median
// round. The targets are checked on the best rounds. During the windowed
// rounds a 10 ms timer measures how late its ticks come (over all rounds).
#include "MainUnit.h"
#include "PaintCoalescer.h"
#include "ProgramRun.h"

#include <KELDRO.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <keldro/sim/Control.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int32_t EmptyLogCard = 0;
constexpr int32_t LongLogCard = 1;

double Quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The rounds of one measurement.
struct Phase
{
    std::vector<double> rates;
    std::vector<double> lateMs; // every tick of every round
    double paints = 0;
    double layouts = 0;
    double seconds = 0;

    double Median() const { return Quantile(rates, 0.5); }
    double Best() const { return Quantile(rates, 1.0); }
};

// Lateness of a periodic 10 ms timer: how much longer than 10 ms each gap
// between two ticks took.
class TickProbe
{
public:
    explicit TickProbe(std::vector<double> &lateMs) : m_lateMs(lateMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            if (m_last) {
                const double gapMs =
                    std::chrono::duration<double, std::milli>(now - *m_last).count();
                m_lateMs.push_back(std::max(0.0, gapMs - 10.0));
            }
            m_last = now;
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
    std::optional<Clock::time_point> m_last;
    std::vector<double> &m_lateMs;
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

// Layout requests delivered anywhere: each one is a pass of the event loop
// that a refresh which changes no size should not cause.
class LayoutCount : public QObject
{
public:
    LayoutCount() { qApp->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            ++Layouts;
        return false;
    }
    int Layouts = 0;
};

// The calling thread, and every thread it starts meanwhile, on the one CPU
// it runs on now; as it was again once this goes.
class PinnedToOneCpu
{
public:
    PinnedToOneCpu()
    {
        pthread_getaffinity_np(pthread_self(), sizeof m_saved, &m_saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<std::size_t>(std::max(0, sched_getcpu())), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    ~PinnedToOneCpu() { pthread_setaffinity_np(pthread_self(), sizeof m_saved, &m_saved); }
    PinnedToOneCpu(const PinnedToOneCpu &) = delete;
    PinnedToOneCpu &operator=(const PinnedToOneCpu &) = delete;

private:
    cpu_set_t m_saved{};
};

// Serves the window thread's events for a while.
void Serve(Seconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(duration), &loop,
                       &QEventLoop::quit);
    loop.exec();
}

template <typename Condition> void ServeUntil(Condition condition)
{
    while (!condition())
        Serve(std::chrono::milliseconds(5));
}

void Raw(Phase &phase, Seconds duration)
{
    keldro::sim::SetStorm(EmptyLogCard, true);
    std::atomic<bool> stop{false};
    uint64_t calls = 0;
    Clock::time_point end;
    const auto start = Clock::now();
    std::thread waiter([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (WaitForIRQ(EmptyLogCard) != 0)
                ++calls;
        }
        end = Clock::now();
    });
    std::this_thread::sleep_for(duration);
    stop = true;
    waiter.join();
    keldro::sim::SetStorm(EmptyLogCard, false);
    phase.rates.push_back(static_cast<double>(calls) / Seconds(end - start).count());
}

// The blocking hand-over alone: TIRQThread's loop with an empty slot.
class BareWorker : public QThread
{
public:
    uint64_t HandedOver = 0; // window thread only

protected:
    void run() override
    {
        while (WaitForIRQ(EmptyLogCard) != 0)
            QMetaObject::invokeMethod(
                this, [this] { ++HandedOver; }, Qt::BlockingQueuedConnection);
    }
};

void Bare(Phase &phase, Seconds duration)
{
    keldro::sim::SetStorm(EmptyLogCard, true);
    BareWorker worker;
    worker.start();
    Serve(std::chrono::milliseconds(100)); // warm-up
    const uint64_t before = worker.HandedOver;
    const auto start = Clock::now();
    {
        TickProbe probe(phase.lateMs);
        Serve(duration);
    }
    phase.rates.push_back(static_cast<double>(worker.HandedOver - before) /
                          Seconds(Clock::now() - start).count());
    keldro::sim::SetStorm(EmptyLogCard, false);
    ServeUntil([&] {
        AbortRequest(EmptyLogCard);
        return worker.isFinished();
    });
}

void Press(TMainForm &form, const char *button)
{
    form.findChild<QAbstractButton *>(QLatin1StringView(button))->click();
}

void Choose(TMainForm &form, int32_t card)
{
    auto *cards = form.findChild<QComboBox *>(QStringLiteral("CardCombo"));
    cards->setCurrentIndex(card);
    emit cards->activated(card);
}

// The real path on the window's selected card.
void Full(TMainForm &form, int32_t card, Phase &phase, Seconds duration)
{
    Choose(form, card);
    // Let the switch of the pane's text settle (layout, freed memory, paints).
    Serve(std::chrono::milliseconds(300));
    TCardData &record = CardData[static_cast<std::size_t>(card)];
    keldro::sim::SetStorm(card, true);
    Press(form, "GenIRQButton");
    Serve(std::chrono::milliseconds(100)); // warm-up
    PaintCount paints(form.findChild<QLabel *>(QStringLiteral("GenIRQLabel")));
    const uint32_t before = record.IRQCount;
    const auto start = Clock::now();
    int layouts = 0;
    {
        const LayoutCount counted;
        TickProbe probe(phase.lateMs);
        Serve(duration);
        layouts = counted.Layouts;
    }
    const double seconds = Seconds(Clock::now() - start).count();
    phase.rates.push_back(static_cast<double>(record.IRQCount - before) / seconds);
    phase.paints += paints.Paints;
    phase.layouts += layouts;
    phase.seconds += seconds;
    keldro::sim::SetStorm(card, false);
    ServeUntil([card] { return keldro::WaitPending(card); });
    Press(form, "AbortButton");
    ServeUntil([&] { return record.Log.endsWith(QStringLiteral("IRQ request aborted.\r\n\r\n")); });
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
    std::printf("%-32s %9.0f %9.0f", name, phase.Best(), phase.Median());
    if (!phase.lateMs.empty())
        std::printf("   tick late: median %5.2f ms, p99 %6.2f ms", Quantile(phase.lateMs, 0.5),
                    Quantile(phase.lateMs, 0.99));
    if (phase.seconds > 0)
        std::printf("   paints %4.0f /s, layout requests %5.0f /s", phase.paints / phase.seconds,
                    phase.layouts / phase.seconds);
    std::printf("\n");
}

bool Target(const char *what, double value, bool met)
{
    std::printf("  %-50s %8.2f  %s\n", what, value, met ? "met" : "MISSED");
    return met;
}

keldro::CardSetup StormCard(const char *name, uint32_t base)
{
    keldro::CardSetup card;
    card.name = name;
    card.deviceId = 0x1B40; // no special kind
    card.base = base;
    return card;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const Seconds round(argc > 1 ? std::atof(argv[1]) : 1.0);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    QApplication application(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    keldro::BankSetup bank;
    bank.cards = {StormCard("Storm", 0x300), StormCard("Storm, long log", 0x320)};
    keldro::UseBank(bank);
    keldro::SetJournalCapacity(1000); // the call journal would grow with every wait

    auto form = std::make_unique<TMainForm>();
    form->show();
    ServeUntil([&] { return form->isVisible(); });
    QElapsedTimer filling;
    filling.start();
    form->AddLine(LongLogCard, TenMegabytes()); // not selected: the pane shows it when chosen
    Choose(*form, LongLogCard);
    const qint64 fillMs = filling.elapsed();

    // The measurements take turns, so that all of them see the same load.
    struct Measured
    {
        Phase raw, bare, empty, longLog;
    };
    Measured free, pinned;
    const auto measure = [&](Measured &into) {
        Raw(into.raw, round);
        Bare(into.bare, round);
        Full(*form, EmptyLogCard, into.empty, round);
        Full(*form, LongLogCard, into.longLog, round);
    };
    Phase uncoalesced;
    for (int i = 0; i < rounds; ++i) {
        measure(free);
        const PinnedToOneCpu pin;
        measure(pinned);
    }
    const Phase &raw = free.raw, &bare = free.bare, &empty = free.empty, &longLog = free.longLog;
    auto *coalescer = form->findChild<PaintCoalescer *>();
    form->removeEventFilter(coalescer);
    Full(*form, EmptyLogCard, uncoalesced, round);
    form->installEventFilter(coalescer);

    form->close();
    EndIRQThreads();
    form.reset();

    QFile loadAverage(QStringLiteral("/proc/loadavg"));
    const QByteArray load =
        loadAverage.open(QIODevice::ReadOnly) ? loadAverage.readLine().trimmed() : QByteArray("?");
    std::printf("Interrupt storm: %d rounds of %.1f s each; Qt %s, %s; load average %s\n", rounds,
                round.count(), qVersion(), qPrintable(QGuiApplication::platformName()),
                load.constData());
    std::printf("%-32s %9s %9s  (interrupts per second)\n", "", "best", "median");
    Print("raw wait loop, no window", raw);
    Print("bare hand-over ceiling", bare);
    Print("full path, empty log", empty);
    Print("full path, 10 MB log", longLog);
    Print("full path, paint every refresh", uncoalesced);
    std::printf("Pinned to one CPU\n");
    Print("raw wait loop, no window", pinned.raw);
    Print("bare hand-over ceiling", pinned.bare);
    Print("full path, empty log", pinned.empty);
    Print("full path, 10 MB log", pinned.longLog);
    std::printf("  (showing the 10 MB log in the pane took %lld ms, once)\n", fillMs);
    std::printf("Ratios, best rounds (median rounds)\n");
    const auto ratio = [](const char *what, const Phase &a, const Phase &b) {
        std::printf("  %-50s %8.3f (%.3f)\n", what, a.Best() / b.Best(), a.Median() / b.Median());
    };
    ratio("bare ceiling / raw wait loop", bare, raw);
    ratio("full path / paint every refresh", empty, uncoalesced);
    ratio("full path / bare ceiling (target >= 0.50)", empty, bare);
    ratio("10 MB log / empty log (target >= 0.90)", longLog, empty);
    ratio("pinned: bare ceiling / raw wait loop", pinned.bare, pinned.raw);
    ratio("pinned: full path / bare ceiling (target >= 0.85)", pinned.empty, pinned.bare);
    ratio("pinned: 10 MB log / empty log", pinned.longLog, pinned.empty);
    // Targets on the best rounds: what the path can do when the machine's
    // other load leaves it two cores.
    bool met = true;
    met &= Target("full path / bare ceiling >= 0.50", empty.Best() / bare.Best(),
                  empty.Best() >= 0.5 * bare.Best());
    met &= Target("10 MB log / empty log >= 0.90", longLog.Best() / empty.Best(),
                  longLog.Best() >= 0.9 * empty.Best());
    met &=
        Target("pinned: full path / bare ceiling >= 0.85", pinned.empty.Best() / pinned.bare.Best(),
               pinned.empty.Best() >= 0.85 * pinned.bare.Best());
    const double emptyP99 = Quantile(empty.lateMs, 0.99);
    const double longP99 = Quantile(longLog.lateMs, 0.99);
    met &= Target("tick delay p99, full path, empty log, ms < 50", emptyP99, emptyP99 < 50);
    met &= Target("tick delay p99, full path, 10 MB log, ms < 50", longP99, longP99 < 50);
    return met ? 0 : 1;
}
