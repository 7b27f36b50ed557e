// How punctual the watchdog timing test's ticks are: full tests in the real
// window (offscreen) on the simulated watchdog card, on the host's clock.
//
//   wdg_ticks [runs, default 3]
//
// Each tick's offset is measured from its due time: pet-phase ticks are due
// whole seconds after the start click; wait-phase ticks whole tenths of a
// second after the switch to the wait phase, which restarts the period.
// Prints the median and the worst offset; exits non-zero if a test does not
// end with "Watchdog timed out.".
#include "MainUnit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <keldro/sim/Control.h>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

const QString TimedOutLine = QStringLiteral("Watchdog timed out.\r\n\r\n");

// Notes the moment each tick of the timer begins, before any handler runs.
class TickStamps : public QObject
{
public:
    explicit TickStamps(QTimer *timer) : QObject(timer) { timer->installEventFilter(this); }

    std::vector<Clock::time_point> Take() { return std::exchange(m_stamps, {}); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            m_stamps.push_back(Clock::now());
        return QObject::eventFilter(watched, event);
    }

private:
    std::vector<Clock::time_point> m_stamps;
};

struct Run
{
    std::vector<double> offsetsMs;
    bool timedOut = false;
};

// One test from the click to its last tick. The phase switch restarts the
// period inside the switching tick's handler, so its due times count from
// that handler's end.
Run RunOnce(TMainForm &form, QTimer *timer, TickStamps &stamps)
{
    QEventLoop loop;
    std::optional<Clock::time_point> switched;
    const auto after = QObject::connect(timer, &QTimer::timeout, &loop, [&] {
        if (!switched && form.WDGTimeHandler() == &TMainForm::WDGWaitTimer)
            switched = Clock::now();
        if (!timer->isActive())
            loop.quit();
    });
    QTimer::singleShot(std::chrono::seconds(30), &loop, &QEventLoop::quit); // a stuck test

    const std::size_t logBefore = static_cast<std::size_t>(CardData.at(0).Log.size());
    form.findChild<QAbstractButton *>(QStringLiteral("GoWDGButton"))->click();
    const Clock::time_point started = Clock::now();
    loop.exec();
    QObject::disconnect(after);

    Run run;
    run.timedOut = CardData.at(0).Log.size() > static_cast<qsizetype>(logBefore) &&
                   CardData.at(0).Log.endsWith(TimedOutLine);
    const std::vector<Clock::time_point> ticks = stamps.Take();
    for (int64_t i = 0; i < static_cast<int64_t>(ticks.size()); ++i) {
        const bool petPhase = i < 4;
        const Clock::time_point due =
            petPhase ? started + std::chrono::milliseconds(1000 * (i + 1))
                     : switched.value_or(started) + std::chrono::milliseconds(100 * (i - 3));
        run.offsetsMs.push_back(Milliseconds(ticks[static_cast<std::size_t>(i)] - due).count());
    }
    return run;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::ranges::sort(values);
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Worst(const std::vector<double> &values)
{
    double worst = 0;
    for (double value : values)
        worst = std::max(worst, std::abs(value));
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    keldro::sim::UseManualClock(false);
    keldro::CardSetup card;
    card.name = "Sim Watchdog Timer";
    card.deviceId = 0x3F80;
    card.base = 0x2A0;
    keldro::BankSetup bank;
    bank.cards = {card};
    keldro::UseBank(bank);

    TMainForm form;
    form.show();
    QTimer *timer = form.findChild<QTimer *>(QStringLiteral("WDGTime"));
    TickStamps stamps(timer);

    std::vector<double> all;
    bool everyTestTimedOut = true;
    for (int i = 1; i <= runs; ++i) {
        const Run run = RunOnce(form, timer, stamps);
        everyTestTimedOut = everyTestTimedOut && run.timedOut;
        std::printf("run %d: %zu ticks, median %+.3f ms, worst %.3f ms%s\n", i,
                    run.offsetsMs.size(), Median(run.offsetsMs), Worst(run.offsetsMs),
                    run.timedOut ? "" : "  (did not end with \"Watchdog timed out.\")");
        all.insert(all.end(), run.offsetsMs.begin(), run.offsetsMs.end());
    }
    const double median = Median(all);
    const double worst = Worst(all);
    std::printf("all: %zu ticks, median offset %+.3f ms (target < 5), worst %.3f ms (target < 20)"
                ": %s\n",
                all.size(), median, worst, std::abs(median) < 5 && worst < 20 ? "met" : "missed");
    return everyTestTimedOut ? EXIT_SUCCESS : EXIT_FAILURE;
}
