// The window's paint pacing where paints are slow: painting keeps to a tenth
// of the window thread's time, the latest state is still painted, and one
// very slow paint holds the next one back only briefly.
#include "PaintCoalescer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QWidget>
#include <vector>

namespace {

// A window paced as the main window is, whose every paint takes at least
// CostMs, and that remembers what it painted and when each paint began.
class SlowWindow : public QWidget
{
public:
    int CostMs = 0;
    int Value = 0;
    int PaintedValue = -1;
    std::vector<qint64> PaintStarts; // ms on Clock

    QElapsedTimer Clock;

    SlowWindow()
    {
        Clock.start();
        new PaintCoalescer(this);
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        PaintStarts.push_back(Clock.elapsed());
        PaintedValue = Value;
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < CostMs) {
        }
    }
};

// Changes the window as fast as the event loop allows for a while.
void Storm(SlowWindow &window, int ms)
{
    QElapsedTimer storm;
    storm.start();
    while (storm.elapsed() < ms) {
        ++window.Value;
        window.update();
        QCoreApplication::processEvents();
    }
}

} // namespace

class PaintCoalescerTest : public QObject
{
    Q_OBJECT

private slots:
    void slowPaintsKeepToATenthOfTheTime()
    {
        SlowWindow window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.CostMs = 5;
        window.PaintStarts.clear();

        QElapsedTimer elapsed;
        elapsed.start();
        Storm(window, 1000);
        // Each paint takes 5 ms or more, so the next may begin 50 ms after
        // it at the earliest (16 ms would allow about 60 here).
        const qint64 ms = elapsed.elapsed();
        const auto paints = static_cast<qint64>(window.PaintStarts.size());
        QVERIFY2(paints <= ms / 50 + 2, qPrintable(QStringLiteral("%1 paints of 5 ms in %2 ms")
                                                       .arg(paints)
                                                       .arg(ms)));
        QVERIFY(paints >= 1);
        // The last change is painted once the interval has run out.
        QTRY_COMPARE(window.PaintedValue, window.Value);
    }

    void oneVerySlowPaintHoldsBackTheNextBriefly()
    {
        SlowWindow window;
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        window.CostMs = 300;
        ++window.Value;
        window.update();
        QTRY_COMPARE(window.PaintedValue, window.Value);
        const qint64 slowStart = window.PaintStarts.back();

        window.CostMs = 0;
        ++window.Value;
        window.update();
        QTRY_COMPARE(window.PaintedValue, window.Value);
        // Ten times 300 ms would be 3 s; the wait is capped at a quarter
        // second. The bound leaves seconds for a loaded machine.
        const qint64 gap = window.PaintStarts.back() - slowStart;
        QVERIFY2(gap < 2000, qPrintable(QStringLiteral("next paint %1 ms after a slow one")
                                            .arg(gap)));
    }
};

QTEST_MAIN(PaintCoalescerTest)
#include "PaintCoalescerTest.moc"
