// The watchdog group on the simulated watchdog cards: interrupt handling,
// readings, reboot and the timing test, with the cards on the manual clock.
#include "Edition.h"
#include "IRQThreadUnit.h"
#include "KELDRO.h"
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLocale>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// QTest keeps each column's values by meta type, so the two optional types used as test columns
// are declared here, at global scope, as the macro requires.
Q_DECLARE_METATYPE(std::optional<double>)
Q_DECLARE_METATYPE(std::optional<uint32_t>)

using namespace std::chrono_literals;
using Calls = std::vector<keldro::Call>;

namespace {

// Two watchdog cards and a card of no special kind.
constexpr int32_t CardA = 0;
constexpr int32_t CardB = 1;
// These indices are the cards' positions in WatchdogBank's list and must change together with it,
// since the clicks, the journal arguments and CardData are all checked through them.
constexpr int32_t Relay = 2;
// The bases matter twice: WatchdogBank gives them to the cards, and StatusRead derives from them
// the port expected in the edition without BARs.
constexpr uint32_t BaseA = 0x2A0;
constexpr uint32_t BaseB = 0x2C0;

const QString Started = QStringLiteral("Watchdog timing started...");
const QString Waiting = QStringLiteral("Waiting for timeout...");
const QString TimedOut = QStringLiteral("Watchdog timed out.");
const QString TimedOutEarly = QStringLiteral("Watchdog timed out early!");
const QString Cancelled = QStringLiteral("Watchdog timing cancelled.");
const QString HandlerLine =
    QStringLiteral("Watchdog IRQ handler started, press \"Abort IRQ Detect\" to cancel.");
const QString Aborting = QStringLiteral("Aborting IRQ detection...");
const QString NothingToAbort = QStringLiteral("No IRQ request to abort.");

QString Pet(int n)
{
    return QStringLiteral("Petting watchdog, pet %1 of 3...").arg(n);
}

std::string Args(int32_t card)
{
    return std::to_string(card);
}

// How the edition reads a card's watchdog status bit.
keldro::Call StatusRead(int32_t card)
{
    // The BAR edition names the card and offset 4, the other one the absolute port in decimal:
    // 0x2A0 + 4 gives "676" for CardA and 0x2C0 + 4 gives "708" for CardB. Any card but CardA gets
    // BaseB, so pass just the two watchdog cards.
    if constexpr (edition::Bar)
        return {"RelInPortB", Args(card) + ", 4"};
    return {"InPortB", std::to_string((card == CardA ? BaseA : BaseB) + 4)};
}

Calls StartCalls(int32_t card)
{
    // A start sets the timeout, then the reset duration, and starts the card last. The 2000 ms
    // timeout is what the clock steps in the tests are measured against: ticks 1000 ms apart pet
    // in time, a gap of 2500 ms does not.
    return {{"WDGSetTimeout", Args(card) + ", 2000, 2.08333"},
            {"WDGSetResetDuration", Args(card) + ", 1, 2.08333"},
            {"WDGStart", Args(card)}};
}

Calls PetCalls(int32_t card, int pets)
{
    // A tick that pets reads the status first and pets second. A tick that ends the petting, or
    // finds the card timed out, leaves a lone status read, which the tests append themselves. Zero
    // pets give an empty list.
    Calls calls;
    for (int i = 0; i < pets; ++i)
        calls.insert(calls.end(), {StatusRead(card), {"WDGPet", Args(card)}});
    return calls;
}

Calls operator+(Calls a, const Calls &b)
{
    // The left operand is a copy, so a chain of + builds one expected journal from left to right
    // without changing the parts. Order counts, because journals are compared element by element.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

keldro::CardSetup WithTemperature(keldro::CardSetup card, std::optional<double> celsius)
{
    // An empty optional stands for a card without a temperature sensor, whose reading the
    // temperature test expects as "nan".
    card.temperature = celsius;
    return card;
}

keldro::BankSetup WatchdogBank(std::optional<double> temperatureB = 38.5)
{
    // The list order fixes the indices CardA, CardB and Relay. Only card B's temperature can be
    // varied, so tests that need a certain reading choose that card first.
    keldro::BankSetup bank;
    bank.cards = {Card("Watchdog A", 0x3F80, BaseA),
                  WithTemperature(Card("Watchdog B", 0x3D80, BaseB), temperatureB),
                  Card("Relay", 0x1B40, 0x300)};
    return bank;
}

// The window on the bank above, the journal emptied of its creation.
class WatchdogWindow : public WindowFixture
{
public:
    explicit WatchdogWindow(const keldro::BankSetup &bank = WatchdogBank()) : WindowFixture(bank)
    {
        // The base class has opened the window by now, so each log holds just its opening text.
        // Keeping a copy per card lets Lines() cut that text off later, and emptying the journal
        // lets tests compare it whole from their first click.
        for (const TCardData &card : CardData)
            m_intro << card.Log;
        keldro::ClearJournal();
    }

    void Click(const char *button) const { Control<QAbstractButton>(button)->click(); }

    QTimer *Timer() const { return Form->findChild<QTimer *>(QStringLiteral("WDGTime")); }
    // One tick of the timer's current handler, through the timer's own
    // connection, without waiting for it.
    void Tick() const { QVERIFY(QMetaObject::invokeMethod(Timer(), "timeout")); }
    // Moves the cards' clock by a period, then ticks as the timer would.
    void TickAfter(std::chrono::milliseconds period) const
    {
        // The clock has to move first: the handler reads the card's status during the tick, so a
        // timeout that falls within the period must already have happened by then.
        keldro::sim::AdvanceClock(period);
        Tick();
    }

    // The lines appended to a card's log since the window opened.
    QStringList Lines(int card) const
    {
        // Each log line ends with a blank-line break, so the text "A", break, "B", break splits
        // into "A", "B" and an empty string, and the last is dropped. With nothing appended the
        // split yields one empty string, which leaves an empty list. This relies on the log only
        // growing after the opening text.
        QStringList lines = CardData.at(static_cast<std::size_t>(card))
                                .Log.sliced(m_intro.at(card).size())
                                .split(QStringLiteral("\r\n\r\n"));
        lines.removeLast(); // after the last line's break
        return lines;
    }

private:
    // One opening log per card, in CardData's order, filled once in the constructor.
    QStringList m_intro;
};

} // namespace

// Most timing tests play the same timeline by hand: a start, petting ticks at 1, 2 and 3 s, a
// fourth tick at 4 s that switches to waiting, then 100 ms ticks until the card expires 2 s after
// its last pet. The clock, the reboot result and the default locale are global to the process, so
// init() and cleanup() set them around each test.
class WatchdogTest : public QObject
{
    Q_OBJECT

private slots:
    // QLocale() copies the default locale in force before any test has changed it, and cleanup()
    // puts that copy back.
    void initTestCase() { m_locale = QLocale(); }
    void init()
    {
        // QTest calls init() before every data row as well as every plain test, so each begins on
        // the manual clock with a reboot that succeeds.
        keldro::sim::UseManualClock(true);
        keldro::sim::SetEmergencyRebootResult(1);
    }
    void cleanup()
    {
        // This runs after a failed test too, so a row that stops halfway, say with a German locale
        // or a failing reboot set, does not affect the next one.
        keldro::sim::UseManualClock(false);
        keldro::sim::SetEmergencyRebootResult(1);
        QLocale::setDefault(m_locale);
    }

    void actionCodes_data()
    {
        QTest::addColumn<QString>("radio");
        QTest::addColumn<bool>("disable");
        QTest::addColumn<uint32_t>("code");
        // The restart choice picks an even code, 0 for none, 2 for the choice the window opens
        // with and 4 for mostly soft, and the check box adds 1: mostly soft with the box checked
        // is 4 + 1 = 5.
        QTest::newRow("as the window opens") << QString() << false << 2u;
        QTest::newRow("soft, disabled") << "SoftRestartRadio" << true << 3u;
        QTest::newRow("mostly soft") << "MostlySoftRestartRadio" << false << 4u;
        QTest::newRow("mostly soft, disabled") << "MostlySoftRestartRadio" << true << 5u;
        QTest::newRow("no restart") << "NoRestartRadio" << false << 0u;
        QTest::newRow("no restart, disabled") << "NoRestartRadio" << true << 1u;
    }
    void actionCodes()
    {
        QFETCH(QString, radio);
        QFETCH(bool, disable);
        QFETCH(uint32_t, code);
        WatchdogWindow w;
        w.Choose(CardB);
        // The row without a radio name leaves the selection untouched and so tests the window's
        // own default.
        if (!radio.isEmpty())
            w.Control<QRadioButton>(qPrintable(radio))->setChecked(true);
        w.Control<QCheckBox>("DisableWDGCheck")->setChecked(disable);
        keldro::ClearJournal();

        // Nothing tracks an armed handler: a second click arms it again.
        w.Click("WDGIRQButton");
        w.Click("WDGIRQButton");
        const keldro::Call handle{"WDGHandleIRQ", Args(CardB) + ", " + std::to_string(code)};
        QCOMPARE(keldro::Journal(), (Calls{handle, handle}));
        QCOMPARE(w.Lines(CardB), (QStringList{HandlerLine, HandlerLine}));
        QCOMPARE(w.Lines(CardA), QStringList());
        QVERIFY(!w.Timer()->isActive());
    }

    // "Abort IRQ Detect" ends armed handling with the same request to the
    // driver that ends a detection, for the card selected at that moment.
    // No worker is involved, so no end line follows the abort line.
    void abortEndsArmedHandling_data()
    {
        QTest::addColumn<int32_t>("abortOn");
        QTest::newRow("the armed card") << CardA;
        QTest::newRow("another watchdog card") << CardB;
    }
    void abortEndsArmedHandling()
    {
        QFETCH(int32_t, abortOn);
        WatchdogWindow w;
        w.Click("WDGIRQButton");
        w.Choose(abortOn);
        w.Click("AbortButton");
        QCOMPARE(keldro::Journal(),
                 (Calls{{"WDGHandleIRQ", Args(CardA) + ", 2"}, {"AbortRequest", Args(abortOn)}}));
        // An abort on the armed card is logged as aborting. On another card the request still
        // reaches the driver, but that card has nothing armed, so it logs that there was nothing
        // to abort and card A stays armed.
        const bool ended = abortOn == CardA;
        QCOMPARE(w.Lines(CardA),
                 ended ? (QStringList{HandlerLine, Aborting}) : QStringList{HandlerLine});
        if (!ended)
            QCOMPARE(w.Lines(CardB), QStringList{NothingToAbort});
        QVERIFY(qApp->findChildren<TIRQThread *>().isEmpty());

        // The driver acts at the card's expiry only where handling is still armed.
        QCOMPARE(WDGStart(CardA), 1u);
        QVERIFY(keldro::sim::ExpireWatchdog(CardA));
        // The bool becomes the expected count: no handled interrupt after an abort on the armed
        // card, one if the abort went to card B.
        QCOMPARE(keldro::CallCount("WDGIRQHandled"), std::size_t{!ended});
        // Lets anything the expiry may have queued for the window arrive before the lines are
        // counted. Two lines mean handler and abort, one means the handler line alone.
        QCoreApplication::processEvents();
        QCOMPARE(w.Lines(CardA).size(), ended ? 2 : 1);

        // Nothing is left to abort on the armed card now.
        w.Choose(CardA);
        w.Click("AbortButton");
        // Both rows end here alike: handling was ended either by the abort or by the expiry that
        // used it up.
        QCOMPARE(w.Lines(CardA).last(), NothingToAbort);
    }

    void temperature_data()
    {
        QTest::addColumn<std::optional<double>>("celsius");
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("text");
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        const QLocale german(QLocale::German, QLocale::Germany);
        QTest::newRow("whole") << std::optional(40.0) << english << "40";
        QTest::newRow("fraction") << std::optional(40.5) << english << "40.5";
        QTest::newRow("decimal comma") << std::optional(40.5) << german << "40,5";
        QTest::newRow("whole under a comma locale") << std::optional(40.0) << german << "40";
        // With grouping, the German text would read "12.345,25".
        QTest::newRow("no group separator") << std::optional(12345.25) << german << "12345,25";
        QTest::newRow("below zero") << std::optional(-12.0625) << english << "-12.0625";
        QTest::newRow("15 significant digits")
            << std::optional(36.6 + 1e-13) << english << "36.6000000000001";
        // The sum is stored as 0.30000000000000004, which would show at 17 digits; limited to 15
        // significant digits it reads 0.3. The row above shows that a real 15th digit is kept.
        QTest::newRow("binary rounding hidden") << std::optional(0.1 + 0.2) << english << "0.3";
        QTest::newRow("not installed") << std::optional<double>() << english << "nan";
    }
    void temperature()
    {
        QFETCH(std::optional<double>, celsius);
        QFETCH(QLocale, locale);
        QFETCH(QString, text);
        // The default locale applies to QLocale objects created afterwards, so it is set before
        // the window is built.
        QLocale::setDefault(locale);
        WatchdogWindow w(WatchdogBank(celsius));
        w.Choose(CardB);
        keldro::ClearJournal();

        w.Click("TempButton");
        QCOMPARE(w.Label("TempLabel"), text);
        QCOMPARE(w.Label("StatusLabel"), QString());
        QCOMPARE(keldro::Journal(), (Calls{{"WDGReadTemp", Args(CardB)}}));
        QCOMPARE(w.Lines(CardB), QStringList());
    }

    void status_data()
    {
        QTest::addColumn<std::optional<uint32_t>>("reported");
        QTest::addColumn<QString>("text");
        // The text is upper-case hex with at least two digits. Longer values are shown whole, not
        // cut to a byte, and bit 31 brings no sign.
        QTest::newRow("padded to two") << std::optional<uint32_t>(5) << "05";
        QTest::newRow("zero") << std::optional<uint32_t>(0) << "00";
        QTest::newRow("three digits") << std::optional<uint32_t>(0x1A3) << "1A3";
        QTest::newRow("bit 31") << std::optional<uint32_t>(0x80000000) << "80000000";
        QTest::newRow("all bits") << std::optional<uint32_t>(0xFFFFFFFF) << "FFFFFFFF";
        // The card's own status byte: stopped, temperature sensor fitted.
        QTest::newRow("the card's") << std::optional<uint32_t>() << "40";
    }
    void status()
    {
        QFETCH(std::optional<uint32_t>, reported);
        QFETCH(QString, text);
        WatchdogWindow w;
        keldro::CardFaults faults;
        // An empty optional leaves the status to the card itself, which is what the last row
        // tests.
        faults.reportedStatus = reported;
        QVERIFY(keldro::SetCardFaults(CardB, faults));
        w.Choose(CardB);
        keldro::ClearJournal();

        w.Click("StatusButton");
        QCOMPARE(w.Label("StatusLabel"), text);
        QCOMPARE(w.Label("TempLabel"), QString());
        QCOMPARE(keldro::Journal(), (Calls{{"WDGReadStatus", Args(CardB)}}));
        QCOMPARE(w.Lines(CardB), QStringList());
    }

    void statusFollowsTheRunningWatchdog()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        w.Click("StatusButton");
        QCOMPARE(w.Label("StatusLabel"), QStringLiteral("41")); // running, sensor
        // Only the clock moves here, without a tick, so nothing pets the card and it expires. The
        // label changes from 0x40 + 1 to 0x40 + 2.
        keldro::sim::AdvanceClock(2000ms);
        w.Click("StatusButton");
        QCOMPARE(w.Label("StatusLabel"), QStringLiteral("42")); // timed out, sensor
    }

    void readingsEmptiedByRefreshes_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("emptied");
        // The readings are emptied when the log of the selected card is shown anew. A line for
        // another card, or a tick that writes no line, leaves them standing.
        QTest::newRow("another card chosen") << "choose" << true;
        QTest::newRow("handler line") << "handle" << true;
        QTest::newRow("failed reboot") << "reboot" << true;
        QTest::newRow("timing line, selected card") << "tick" << true;
        QTest::newRow("timing line, other card") << "tick other" << false;
        QTest::newRow("silent wait tick") << "wait tick" << false;
    }
    void readingsEmptiedByRefreshes()
    {
        QFETCH(QString, event);
        QFETCH(bool, emptied);
        WatchdogWindow w;
        if (event == "tick other") {
            w.Choose(CardB);
            w.Click("GoWDGButton");
            // The test keeps running on card B while the readings are taken on card A, so the next
            // tick writes to a log that is not on display.
            w.Choose(CardA);
        } else if (event == "wait tick") {
            w.Click("GoWDGButton");
            // Four ticks reach the waiting phase at 4 s. The tick below then comes at 4.1 s, well
            // before the expiry at about 5 s, and so writes nothing.
            for (int i = 0; i < 4; ++i)
                w.TickAfter(1000ms);
        } else if (event == "tick") {
            w.Click("GoWDGButton");
        }
        w.Click("TempButton");
        w.Click("StatusButton");
        QVERIFY(!w.Label("TempLabel").isEmpty());
        QVERIFY(!w.Label("StatusLabel").isEmpty());

        if (event == "choose") {
            w.Choose(CardB);
        } else if (event == "handle") {
            w.Click("WDGIRQButton");
        } else if (event == "reboot") {
            keldro::sim::SetEmergencyRebootResult(0);
            w.Click("RebootButton");
        } else if (event == "wait tick") {
            w.TickAfter(100ms);
        } else {
            w.TickAfter(1000ms);
        }
        QCOMPARE(w.Label("TempLabel").isEmpty(), emptied);
        QCOMPARE(w.Label("StatusLabel").isEmpty(), emptied);
    }

    void reboot_data()
    {
        QTest::addColumn<uint32_t>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("under way") << 1u << "Rebooting...";
        // As a signed number this result is negative, so a check for "greater than zero" instead
        // of "not zero" would fail this row.
        QTest::newRow("any non-zero") << 0x80000000u << "Rebooting...";
        QTest::newRow("failed") << 0u << "Reboot failed.";
    }
    void reboot()
    {
        QFETCH(uint32_t, result);
        QFETCH(QString, line);
        WatchdogWindow w;
        w.Choose(CardB);
        keldro::sim::SetEmergencyRebootResult(result);

        w.Click("RebootButton");
        // The reboot concerns the host and takes no card argument; its outcome is still logged to
        // the card selected at the click.
        QCOMPARE(keldro::Journal(), (Calls{{"EmergencyReboot", ""}}));
        QCOMPARE(w.Lines(CardB), QStringList{line});
        QCOMPARE(w.Lines(CardA), QStringList());
    }

    void timerSettingsThroughATest()
    {
        WatchdogWindow w;
        QTimer *timer = w.Timer();
        QCOMPARE(timer->timerType(), Qt::PreciseTimer);
        QVERIFY(!timer->isActive());
        QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGPetTimer);

        w.Choose(CardB);
        w.Click("GoWDGButton");
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        QCOMPARE(w.Form->WDGTimeCard(), CardB);
        QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGPetTimer);

        for (int pet = 1; pet <= 3; ++pet) {
            w.TickAfter(1000ms);
            QCOMPARE(CardData[CardB].WDGPets, uint32_t(pet));
            QCOMPARE(timer->interval(), 1000);
            QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGPetTimer);
        }
        w.TickAfter(1000ms);
        // The fourth tick does not pet the card, but it still raises the counter to 4 as it
        // changes the handler and shortens the interval.
        QCOMPARE(CardData[CardB].WDGPets, 4u);
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 100);
        QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGWaitTimer);

        // Leaving a test only disables the timer.
        while (timer->isActive())
            w.TickAfter(100ms);
        QCOMPARE(timer->interval(), 100);
        QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGWaitTimer);
        QCOMPARE(w.Form->WDGTimeCard(), CardB);

        // A new start sets them all again.
        w.Choose(CardA);
        w.Click("GoWDGButton");
        QVERIFY(timer->isActive());
        QCOMPARE(timer->interval(), 1000);
        QCOMPARE(w.Form->WDGTimeCard(), CardA);
        QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGPetTimer);
        QCOMPARE(CardData[CardA].WDGPets, 0u);
    }

    void fullTest()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        for (int i = 0; i < 4; ++i)
            w.TickAfter(1000ms);
        // The last pet came at 3 s; the card times out 2 s later, 1999.998 ms
        // being what it achieves: nine quiet wait ticks, then the timeout.
        for (int i = 0; i < 9; ++i)
            w.TickAfter(100ms);
        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1), Pet(2), Pet(3), Waiting}));
        QVERIFY(w.Timer()->isActive());
        w.TickAfter(100ms);

        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1), Pet(2), Pet(3), Waiting, TimedOut}));
        QVERIFY(!w.Timer()->isActive());
        QCOMPARE(CardData[CardA].WDGPets, 4u);
        // Nine quiet reads and the one that sees the timeout. With three petting reads and the one
        // at the switch to waiting, the status is read 14 times in all.
        const Calls waitReads(10, StatusRead(CardA));
        QCOMPARE(keldro::Journal(),
                 StartCalls(CardA) + PetCalls(CardA, 3) + Calls{StatusRead(CardA)} + waitReads);
        QCOMPARE(w.Lines(CardB), QStringList());
        QCOMPARE(w.Memo()->toPlainText(),
                 WindowFixture::AsShown(CardData[CardA].Log)); // shown as it grew
    }

    void timedOutEarly_data()
    {
        QTest::addColumn<int>("pets");
        QTest::newRow("already at the first tick") << 0;
        QTest::newRow("after the first pet") << 1;
        QTest::newRow("after the third pet") << 3;
    }
    void timedOutEarly()
    {
        QFETCH(int, pets);
        WatchdogWindow w;
        w.Click("GoWDGButton");
        QStringList lines{Started};
        for (int i = 1; i <= pets; ++i) {
            w.TickAfter(1000ms);
            lines << Pet(i);
        }
        // The card stops being petted for longer than its timeout.
        w.TickAfter(2500ms);

        QCOMPARE(w.Lines(CardA), lines << TimedOutEarly);
        QVERIFY(!w.Timer()->isActive());
        // The status is checked before petting, so the late tick neither pets nor counts: with one
        // pet made, the counter stays at 1 and the journal ends with a bare status read.
        QCOMPARE(CardData[CardA].WDGPets, uint32_t(pets));
        QVERIFY(w.Form->WDGTimeHandler() == &TMainForm::WDGPetTimer);
        QCOMPARE(keldro::Journal(),
                 StartCalls(CardA) + PetCalls(CardA, pets) + Calls{StatusRead(CardA)});
    }

    void neverClearingKeepsWaiting()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        for (int i = 0; i < 4; ++i)
            w.TickAfter(1000ms);
        // Status reads of a bit that stays 1 (the card is restarted behind
        // the test's back) write nothing and never end the test.
        for (int i = 0; i < 50; ++i) {
            // Restarting just before each tick keeps the card at most 100 ms into its timeout. The
            // 50 rounds cover 5 s, more than twice the time in which it would otherwise expire.
            QCOMPARE(WDGStart(CardA), 1u);
            w.TickAfter(100ms);
        }
        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1), Pet(2), Pet(3), Waiting}));
        QVERIFY(w.Timer()->isActive());
    }

    void cancelWhileIdle()
    {
        WatchdogWindow w;
        w.Choose(CardB);
        w.Click("CancelWDGButton");
        // Cancelling does not depend on a running test: the selected card is stopped and the line
        // is logged either way.
        QCOMPARE(keldro::Journal(), (Calls{{"WDGStop", Args(CardB)}}));
        QCOMPARE(w.Lines(CardB), QStringList{Cancelled});
        QVERIFY(!w.Timer()->isActive());
    }

    void cancelDuringTest()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        w.TickAfter(1000ms);
        w.Click("CancelWDGButton");
        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1), Cancelled}));
        QCOMPARE(keldro::Journal(),
                 (StartCalls(CardA) + PetCalls(CardA, 1) + Calls{{"WDGStop", Args(CardA)}}));
        QVERIFY(!w.Timer()->isActive());
        QCOMPARE(WDGReadStatus(CardA) & 1u, 0u); // stopped
    }

    void cancelOnAnotherCard()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        w.TickAfter(1000ms);
        w.Choose(CardB);
        w.Click("CancelWDGButton");

        QVERIFY(!w.Timer()->isActive());
        QCOMPARE(w.Lines(CardB), QStringList{Cancelled});
        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1)}));
        QCOMPARE(keldro::Journal(),
                 (StartCalls(CardA) + PetCalls(CardA, 1) + Calls{{"WDGStop", Args(CardB)}}));
        // The stop went to card B, and no time has passed since card A's pet, so A's running bit
        // is still set although its test is over.
        QCOMPARE(WDGReadStatus(CardA) & 1u, 1u); // the card under test still runs
    }

    void startOnAnotherCardWins()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        w.TickAfter(1000ms);
        w.TickAfter(1000ms);
        w.Choose(CardB);
        w.Click("GoWDGButton");
        QCOMPARE(CardData[CardB].WDGPets, 0u);
        QCOMPARE(w.Form->WDGTimeCard(), CardB);

        w.TickAfter(1000ms);
        w.TickAfter(1000ms); // A, no longer petted, has timed out by now

        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1), Pet(2)}));
        QCOMPARE(CardData[CardA].WDGPets, 2u);
        QCOMPARE(w.Lines(CardB), (QStringList{Started, Pet(1), Pet(2)}));
        // The second start takes over the one timer without stopping card A. A was last petted at
        // 2 s and so expires by the tick at 4 s, which the cleared running bit shows below.
        QCOMPARE(keldro::Journal(),
                 StartCalls(CardA) + PetCalls(CardA, 2) + StartCalls(CardB) + PetCalls(CardB, 2));
        QCOMPARE(WDGReadStatus(CardA) & 1u, 0u); // neither stopped nor petted
    }

    void startAgainOnTheSameCard()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        w.TickAfter(1000ms);
        w.TickAfter(1000ms);
        w.Click("GoWDGButton");
        // The counter starts over with the new test, so all three pets follow again instead of
        // just the one that was left.
        QCOMPARE(CardData[CardA].WDGPets, 0u);
        for (int i = 0; i < 4; ++i)
            w.TickAfter(1000ms);

        QCOMPARE(w.Lines(CardA),
                 (QStringList{Started, Pet(1), Pet(2), Started, Pet(1), Pet(2), Pet(3), Waiting}));
        QCOMPARE(keldro::Journal(), StartCalls(CardA) + PetCalls(CardA, 2) + StartCalls(CardA) +
                                        PetCalls(CardA, 3) + Calls{StatusRead(CardA)});
    }

    void ticksFollowTheCardUnderTest()
    {
        WatchdogWindow w;
        w.Click("GoWDGButton");
        w.Choose(Relay);
        QVERIFY(!w.Shown("WDGGroup"));
        const QString shown = w.Memo()->toPlainText();

        w.TickAfter(1000ms);
        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1)}));
        // The pet line went to card A's log while the relay card is on display, so the memo must
        // not change.
        QCOMPARE(w.Memo()->toPlainText(), shown);
        QVERIFY(w.Timer()->isActive());

        w.Choose(CardA); // the lines show when the card is chosen
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(CardData[CardA].Log));
    }

    void armedHandlingActsAtTimeout()
    {
        WatchdogWindow w;
        w.Control<QRadioButton>("MostlySoftRestartRadio")->setChecked(true);
        w.Click("WDGIRQButton");
        w.Click("GoWDGButton");
        for (int i = 0; i < 4; ++i)
            w.TickAfter(1000ms);
        while (w.Timer()->isActive())
            w.TickAfter(100ms);

        // The driver's handler acts at the expiry, before the read that
        // sees it; the host is never touched.
        const Calls journal = keldro::Journal();
        // Guards the index below: on a shorter journal, size() - 2 would wrap around, as the size
        // is unsigned. QVERIFY leaves the test on failure.
        QVERIFY(journal.size() >= 2);
        QCOMPARE(journal[journal.size() - 2],
                 (keldro::Call{"WDGIRQHandled", "0, 4, mostly soft restart, timer not disabled"}));
        QCOMPARE(journal.back(), StatusRead(CardA));
        QCOMPARE(w.Lines(CardA).last(), TimedOut);
    }

    // The real timer on the host's clock, start to end; how punctual its
    // ticks are is measured by bench/wdg_ticks.
    void realTimerRunsAFullTest()
    {
        // init() has switched to the manual clock, on which the cards would never expire here, as
        // nothing advances it.
        keldro::sim::UseManualClock(false);
        WatchdogWindow w;
        w.Click("GoWDGButton");
        // The wait runs the event loop, so the timer fires by itself. A full test takes about 5 s,
        // four ticks of 1 s and ten of 100 ms; the rest of the 20 s is room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(!w.Timer()->isActive(), 20000);
        QCOMPARE(w.Lines(CardA), (QStringList{Started, Pet(1), Pet(2), Pet(3), Waiting, TimedOut}));
    }

private:
    QLocale m_locale;
};

// The moc file is included after the class because a class with Q_OBJECT defined in a source file
// needs its generated code in that same file.
QTEST_MAIN(WatchdogTest)
#include "WatchdogTest.moc"
