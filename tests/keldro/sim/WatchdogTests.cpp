// The simulated watchdog card: counter programming, the running watchdog and
// its status on the manual clock, armed IRQ handling, temperature, reboot,
// and the bank file's temperature key.
#include "support/TestSupport.h"

#include <KELDRO.h>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cmath>
#include <keldro/sim/Control.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Lets Qt Test carry an optional temperature as a data column. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::optional<double>)

using namespace std::chrono_literals;

namespace {

// These indexes must match the order of the cards in UseCards.
constexpr int32_t Watchdog = 0;
constexpr int32_t NoSensor = 1;
constexpr int32_t Relay = 2;
constexpr uint32_t WatchdogBase = 0x2A0;
constexpr double ClockMHz = 2.08333;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Register offsets and status bits of the card's I/O window.
constexpr uint32_t TimeoutCount = 0x00;
// Both prescaler registers hold a power of two and not the divisor itself: 6 stands for 64.
constexpr uint32_t TimeoutPrescaler = 0x02;
constexpr uint32_t Status = 0x04;
constexpr uint32_t ResetCount = 0x06;
constexpr uint32_t ResetPrescaler = 0x08;
constexpr uint32_t Temperature = 0x0A;
constexpr uint32_t Running = 0x01;
constexpr uint32_t TimedOut = 0x02;
// Set for as long as the card has a sensor, whether or not it runs. A running card with a sensor
// therefore reads 0x41 and an expired one 0x42.
constexpr uint32_t SensorFitted = 0x40;

// Milliseconds that counts of a prescaler last at the test clock.
double Lasting(double counts, double prescaler, double clockMHz = ClockMHz)
{
    // The clock gives clockMHz * 1000 counts per millisecond. 65104 counts at prescaler 64 last
    // 4166656 / 2083.33, about 1999.998 ms.
    return counts * prescaler / (clockMHz * 1000.0);
}

// Replaces the bank with three fresh cards. An empty optional means that no sensor is installed,
// which is not the same as leaving the argument out, since that gives 40.5.
void UseCards(std::optional<double> celsius = 40.5)
{
    using keldrotest::MakeCard;
    keldro::BankSetup bank = keldrotest::MakeBank({MakeCard("Watchdog", 0x3F80, WatchdogBase),
                                                   MakeCard("Watchdog, no sensor", 0x3E80, 0x2C0),
                                                   MakeCard("Relay", 0x1B40, 0x300)});
    bank.cards[Watchdog].temperature = celsius;
    bank.cards[NoSensor].temperature = std::nullopt;
    bank.cards[Relay].temperature = 40.0; // a relay has no sensor to read it
    keldro::UseBank(bank);
}

// Programs the card as the timing test does: 2 s timeout, 1 ms reset.
void ProgramTwoSeconds(int32_t card)
{
    // 2000 ms are 4166660 clock periods. Divided by 32 that is still above 65535, so the card
    // takes 64 and 65104 counts. The reset of 1 ms fits unscaled as 2083 counts.
    WDGSetTimeout(card, 2000.0, ClockMHz);
    WDGSetResetDuration(card, 1.0, ClockMHz);
}

// Masks out the sensor and timed-out bits. A 0 therefore covers a card that was not started, was
// stopped or has expired, and tests that must tell these apart use WDGReadStatus.
uint32_t StatusBit(int32_t card)
{
    return RelInPortB(card, Status) & Running;
}

// Picks out, in journal order, the entries made when an armed handling acts. Tests compare the
// whole result, so they rely on each test starting without entries from the one before.
std::vector<keldro::Call> Handled()
{
    std::vector<keldro::Call> handled;
    for (const keldro::Call &call : keldro::Journal()) {
        if (call.function == "WDGIRQHandled")
            handled.push_back(call);
    }
    return handled;
}

} // namespace

// The bank, the clock and the reboot result are global to the library, so init sets all three
// before each test and data row, and cleanup puts the clock and the reboot result back.
class WatchdogTests : public QObject
{
    Q_OBJECT

private slots:
    // On the manual clock time passes just through AdvanceClock, so the tests can check one
    // millisecond either side of an expiry without waiting.
    void init()
    {
        keldro::sim::UseManualClock(true);
        keldro::sim::SetEmergencyRebootResult(1);
        UseCards();
    }
    // Runs after a failed test too, so the host's clock is back in use even if a test stopped
    // halfway.
    void cleanup()
    {
        keldro::sim::UseManualClock(false);
        keldro::sim::SetEmergencyRebootResult(1);
    }

    // The expected shift is the smallest one that brings the count within 16 bits. At 8 MHz, 2000
    // ms are 16000000 periods: a shift of 7 leaves 125000, too many, and 8 gives 62500.
    void counterProgramming_data()
    {
        QTest::addColumn<double>("milliseconds");
        QTest::addColumn<double>("clockMHz");
        QTest::addColumn<uint32_t>("counts");
        QTest::addColumn<uint32_t>("shift");
        QTest::newRow("timing test's timeout") << 2000.0 << ClockMHz << 65104u << 6u;
        QTest::newRow("timing test's reset") << 1.0 << ClockMHz << 2083u << 0u;
        QTest::newRow("largest count unscaled") << Lasting(65535, 1) << ClockMHz << 65535u << 0u;
        QTest::newRow("just past it, next prescaler")
            << Lasting(65536, 1) << ClockMHz << 32768u << 1u;
        // A time of zero is accepted and still lasts one count, so the call returns a small
        // positive time. A return of 0.0 is thus left to mean a refusal.
        QTest::newRow("zero is one count") << 0.0 << ClockMHz << 1u << 0u;
        // 65535 counts at prescaler 256 last about 8053 ms at this clock, and longer requests get
        // that time instead of being refused.
        QTest::newRow("too long clamps to the longest") << 1e9 << ClockMHz << 65535u << 8u;
        QTest::newRow("other clock") << 2000.0 << 8.0 << 62500u << 8u;
    }
    void counterProgramming()
    {
        QFETCH(double, milliseconds);
        QFETCH(double, clockMHz);
        QFETCH(uint32_t, counts);
        QFETCH(uint32_t, shift);
        // The calls return the time that the rounded count really lasts, not the time asked for,
        // so the expectation is worked out from the counts and 2 to the power of the shift.
        const double achieved = Lasting(counts, std::ldexp(1.0, static_cast<int>(shift)), clockMHz);

        QCOMPARE(WDGSetTimeout(Watchdog, milliseconds, clockMHz), achieved);
        // The braces widen the register value to uint32_t, because QCOMPARE wants both sides to
        // have the same type.
        QCOMPARE(uint32_t{RelInPort(Watchdog, TimeoutCount)}, counts);
        QCOMPARE(uint32_t{RelInPortB(Watchdog, TimeoutPrescaler)}, shift);
        // The reset counter follows the same rule as the timeout but has its own pair of
        // registers, so each row checks both.
        QCOMPARE(WDGSetResetDuration(Watchdog, milliseconds, clockMHz), achieved);
        QCOMPARE(uint32_t{RelInPort(Watchdog, ResetCount)}, counts);
        QCOMPARE(uint32_t{RelInPortB(Watchdog, ResetPrescaler)}, shift);
    }

    void refusedProgramming_data()
    {
        QTest::addColumn<int32_t>("card");
        QTest::addColumn<double>("milliseconds");
        QTest::addColumn<double>("clockMHz");
        QTest::newRow("negative time") << Watchdog << -1.0 << ClockMHz;
        QTest::newRow("NaN time") << Watchdog << NaN << ClockMHz;
        QTest::newRow("infinite time") << Watchdog << HUGE_VAL << ClockMHz;
        QTest::newRow("zero clock") << Watchdog << 2000.0 << 0.0;
        QTest::newRow("negative clock") << Watchdog << 2000.0 << -2.0;
        QTest::newRow("NaN clock") << Watchdog << 2000.0 << NaN;
        QTest::newRow("card of another kind") << Relay << 2000.0 << ClockMHz;
        // The bank has three cards, so index 7 is past its end.
        QTest::newRow("bad index") << 7 << 2000.0 << ClockMHz;
    }
    void refusedProgramming()
    {
        QFETCH(int32_t, card);
        QFETCH(double, milliseconds);
        QFETCH(double, clockMHz);
        // Programs known values first, so that a refused call which cleared or changed the
        // counters would show in the register checks. In the rows for another card or a bad index,
        // these checks show that the watchdog was not touched in its place.
        ProgramTwoSeconds(Watchdog);
        QCOMPARE(WDGSetTimeout(card, milliseconds, clockMHz), 0.0);
        QCOMPARE(WDGSetResetDuration(card, milliseconds, clockMHz), 0.0);
        QCOMPARE(uint32_t{RelInPort(Watchdog, TimeoutCount)}, 65104u);
        QCOMPARE(uint32_t{RelInPort(Watchdog, ResetCount)}, 2083u);
    }

    void runsAndExpires()
    {
        ProgramTwoSeconds(Watchdog);
        // Programming the counters does not start the card; that takes WDGStart.
        QCOMPARE(StatusBit(Watchdog), 0u); // not started
        QCOMPARE(WDGStart(Watchdog), 1u);
        QCOMPARE(StatusBit(Watchdog), 1u);
        keldro::sim::AdvanceClock(1999ms);
        QCOMPARE(StatusBit(Watchdog), 1u);
        keldro::sim::AdvanceClock(1ms); // 1999.998 ms is what the card achieves
        QCOMPARE(StatusBit(Watchdog), 0u);
        // The expiry clears the running bit and sets the timed-out bit, while the sensor bit
        // stays.
        QCOMPARE(WDGReadStatus(Watchdog), TimedOut | SensorFitted);

        // Expired stays expired until started again; a pet does not revive it.
        QCOMPARE(WDGPet(Watchdog), 0u);
        keldro::sim::AdvanceClock(10s);
        QCOMPARE(StatusBit(Watchdog), 0u);
        QCOMPARE(WDGStart(Watchdog), 1u);
        // The exact comparison also shows that a new start clears the timed-out bit.
        QCOMPARE(WDGReadStatus(Watchdog), Running | SensorFitted);
    }

    void petRestartsTheCount()
    {
        ProgramTwoSeconds(Watchdog);
        WDGStart(Watchdog);
        // The five rounds add up to 7.5 s, far beyond the 2 s timeout, so the card can still be
        // running just because each pet gives it the full time again.
        for (int pet = 0; pet < 5; ++pet) {
            keldro::sim::AdvanceClock(1500ms);
            QCOMPARE(WDGPet(Watchdog), 1u);
        }
        // Counted from the last pet, the card again runs for 1999.998 ms, so it is alive at 1999
        // ms and expired at 2000.
        keldro::sim::AdvanceClock(1999ms);
        QCOMPARE(StatusBit(Watchdog), 1u);
        keldro::sim::AdvanceClock(1ms);
        QCOMPARE(StatusBit(Watchdog), 0u);
    }

    void stopIsNotExpiry()
    {
        ProgramTwoSeconds(Watchdog);
        WDGStart(Watchdog);
        keldro::sim::AdvanceClock(500ms);
        QCOMPARE(WDGStop(Watchdog), 1u);
        // Neither the running nor the timed-out bit is set, which is how a stopped card differs
        // from an expired one. The 5 s that follow pass the old expiry and must not turn the stop
        // into a timeout.
        QCOMPARE(WDGReadStatus(Watchdog), SensorFitted);
        keldro::sim::AdvanceClock(5s);
        QCOMPARE(WDGReadStatus(Watchdog), SensorFitted);
        // A pet and a second stop both need a running card and return 0 without one.
        QCOMPARE(WDGPet(Watchdog), 0u);
        QCOMPARE(WDGStop(Watchdog), 0u);
    }

    // What tools read of a running count: to the millisecond of the clock,
    // 0 when not running, nothing for a card of another kind.
    void timeLeft()
    {
        ProgramTwoSeconds(Watchdog);
        QCOMPARE(keldro::WatchdogTimeLeft(Watchdog), std::optional<double>(0.0));
        WDGStart(Watchdog);
        keldro::sim::AdvanceClock(500ms);
        const std::optional<double> left = keldro::WatchdogTimeLeft(Watchdog);
        QVERIFY(left.has_value());
        // Expects about 1499.998 ms. The small tolerance absorbs rounding between the clock and
        // the floating-point result.
        QVERIFY2(std::abs(*left - (Lasting(65104, 64) - 500.0)) < 0.001,
                 qPrintable(QString::number(*left)));
        WDGPet(Watchdog);
        QVERIFY(std::abs(*keldro::WatchdogTimeLeft(Watchdog) - Lasting(65104, 64)) < 0.001);
        keldro::sim::AdvanceClock(2000ms);
        QCOMPARE(keldro::WatchdogTimeLeft(Watchdog), std::optional<double>(0.0)); // expired
        WDGStart(Watchdog);
        WDGStop(Watchdog);
        // A stopped card gives 0.0 just as an expired one does, so the time left can't tell the
        // two apart.
        QCOMPARE(keldro::WatchdogTimeLeft(Watchdog), std::optional<double>(0.0));
        QCOMPARE(keldro::WatchdogTimeLeft(Relay), std::nullopt);
        QCOMPARE(keldro::WatchdogTimeLeft(7), std::nullopt);
        QCOMPARE(keldro::CallCount("WDGStart"), std::size_t{2}); // not journaled itself
    }

    void newTimeoutTakesEffectAtTheNextPet()
    {
        ProgramTwoSeconds(Watchdog);
        WDGStart(Watchdog);
        // The shorter timeout is set while the card runs. Had it applied at once, the card would
        // have expired long before the 1500 ms below.
        WDGSetTimeout(Watchdog, 100.0, ClockMHz);
        keldro::sim::AdvanceClock(1500ms);
        QCOMPARE(StatusBit(Watchdog), 1u); // still on the 2 s count
        WDGPet(Watchdog);
        // 100 ms become 52083 counts at prescaler 4, slightly less than 100 ms, so the card has
        // expired once the clock has moved by 100.
        keldro::sim::AdvanceClock(100ms);
        QCOMPARE(StatusBit(Watchdog), 0u);
    }

    void unprogrammedCardRunsItsLongestTimeout()
    {
        WDGStart(Watchdog);
        // The longest timeout is about 8052.95 ms and the clock is moved in whole milliseconds.
        // Rounding down to 8052 keeps the card running, and one more millisecond takes it past the
        // end.
        const auto longest =
            std::chrono::milliseconds(static_cast<int64_t>(std::floor(Lasting(65535, 256))));
        keldro::sim::AdvanceClock(longest);
        QCOMPARE(StatusBit(Watchdog), 1u);
        keldro::sim::AdvanceClock(1ms);
        QCOMPARE(StatusBit(Watchdog), 0u);
    }

    void statusThroughEveryPath()
    {
        ProgramTwoSeconds(Watchdog);
        WDGStart(Watchdog);
        // The absolute address 0x2A4, BAR 2 and the card-relative port all lead to the same live
        // status, not to separate copies.
        QCOMPARE(uint32_t{InPortB(WatchdogBase + Status)}, Running | SensorFitted);
        QCOMPARE(uint32_t{InBAR8(Watchdog, 2, Status)}, Running | SensorFitted);
        QCOMPARE(uint32_t{RelInPortB(NoSensor, Status)}, 0u);
        // The model's registers ignore writes.
        QCOMPARE(RelOutPortB(Watchdog, Status, 0), 1u);
        QCOMPARE(uint32_t{RelInPortB(Watchdog, Status)}, Running | SensorFitted);
        // Cards of another kind and bad indexes read 0, the same as a stopped watchdog without a
        // sensor.
        QCOMPARE(WDGReadStatus(Relay), 0u);
        QCOMPARE(WDGReadStatus(-1), 0u);
    }

    void reportedStatusFault()
    {
        keldro::CardFaults faults;
        // The fault replaces the whole value that WDGReadStatus returns, even though the card was
        // never started. The register read below does not pass through it.
        faults.reportedStatus = 0x800001A3;
        QVERIFY(keldro::SetCardFaults(Watchdog, faults));
        QCOMPARE(WDGReadStatus(Watchdog), 0x800001A3u);
        QCOMPARE(uint32_t{RelInPortB(Watchdog, Status)},
                 SensorFitted); // the register is the card's
    }

    void handlingActions_data()
    {
        QTest::addColumn<uint32_t>("action");
        QTest::addColumn<QString>("handled");
        // Bit 0 decides whether the timer is disabled, 2 selects a soft restart and 4 a mostly
        // soft one. The two restart bits exclude each other, so 6 and 7 are refused, as is 8. An
        // empty text marks a refused code.
        QTest::newRow("0") << 0u << "no restart, timer not disabled";
        QTest::newRow("1") << 1u << "no restart, timer disabled";
        QTest::newRow("2") << 2u << "soft restart, timer not disabled";
        QTest::newRow("3") << 3u << "soft restart, timer disabled";
        QTest::newRow("4") << 4u << "mostly soft restart, timer not disabled";
        QTest::newRow("5") << 5u << "mostly soft restart, timer disabled";
        QTest::newRow("both restart kinds") << 6u << QString();
        QTest::newRow("7") << 7u << QString();
        QTest::newRow("unknown bit") << 8u << QString();
    }
    void handlingActions()
    {
        QFETCH(uint32_t, action);
        QFETCH(QString, handled);
        ProgramTwoSeconds(Watchdog);
        QCOMPARE(WDGHandleIRQ(Watchdog, action), handled.isEmpty() ? 0u : 1u);
        // The card is started for refused codes too, to show that they arm nothing and that the
        // count still runs out.
        WDGStart(Watchdog);
        keldro::sim::AdvanceClock(2s);

        // An entry's arguments are the card, the code and the description, for example "0, 3, soft
        // restart, timer disabled". For a refused code the list stays empty.
        std::vector<keldro::Call> expected;
        if (!handled.isEmpty())
            expected.push_back(
                {"WDGIRQHandled", "0, " + std::to_string(action) + ", " + handled.toStdString()});
        QCOMPARE(Handled(), expected);
        QCOMPARE(StatusBit(Watchdog), 0u); // handled or not, the card expired
    }

    void handlingActsOnceAtExpiry()
    {
        ProgramTwoSeconds(Watchdog);
        WDGHandleIRQ(Watchdog, 2);
        WDGHandleIRQ(Watchdog, 5); // the latest code wins
        WDGStart(Watchdog);
        keldro::sim::AdvanceClock(1500ms);
        QCOMPARE(Handled(), std::vector<keldro::Call>());
        // The clock jumps well past the expiry in one step, and the handling must still act
        // exactly once.
        keldro::sim::AdvanceClock(10s);
        const keldro::Call acted{"WDGIRQHandled", "0, 5, mostly soft restart, timer disabled"};
        QCOMPARE(Handled(), std::vector<keldro::Call>{acted});
        QCOMPARE(keldro::Journal().back(), acted); // at the expiry, not at a later call

        // Handling covers one expiry; then nothing is armed to abort.
        WDGStart(Watchdog);
        // The card runs out a second time without a new WDGHandleIRQ, so the count of entries
        // stays at 1.
        keldro::sim::AdvanceClock(2s);
        QCOMPARE(Handled().size(), std::size_t{1});
        QCOMPARE(AbortRequest(Watchdog), 0u);
    }

    void abortDisarms()
    {
        ProgramTwoSeconds(Watchdog);
        // AbortRequest returns 1 only if it took back an armed handling, so it gives 0 both before
        // arming and on the second call below.
        QCOMPARE(AbortRequest(Watchdog), 0u);
        WDGHandleIRQ(Watchdog, 3);
        WDGStart(Watchdog);
        QCOMPARE(AbortRequest(Watchdog), 1u);
        QCOMPARE(AbortRequest(Watchdog), 0u);
        keldro::sim::AdvanceClock(3s);
        QCOMPARE(Handled(), std::vector<keldro::Call>());
        // Aborting removes the handling but leaves the count running, so the card still expires,
        // just without an entry.
        QCOMPARE(StatusBit(Watchdog), 0u);
    }

    void stoppedBeforeExpiryNeverActs()
    {
        ProgramTwoSeconds(Watchdog);
        WDGHandleIRQ(Watchdog, 2);
        WDGStart(Watchdog);
        // Stopping ends the count but keeps the handling armed, so a later start could still lead
        // to it. AbortRequest proves this below by returning 1.
        WDGStop(Watchdog);
        keldro::sim::AdvanceClock(3s);
        QCOMPARE(Handled(), std::vector<keldro::Call>());
        QCOMPARE(AbortRequest(Watchdog), 1u); // still armed
    }

    void handlingRefusedByOtherCards()
    {
        QCOMPARE(WDGHandleIRQ(Relay, 2), 0u);
        QCOMPARE(WDGHandleIRQ(9, 2), 0u);
        QCOMPARE(WDGStart(Relay), 0u);
        QCOMPARE(WDGInit(Relay), 0u);
        QCOMPARE(WDGInit(Watchdog), 1u);
    }

    // On the host's clock the handling acts at the expiry by itself, with
    // no call into the card to notice it.
    void handlingActsOnTheHostClock()
    {
        keldro::sim::UseManualClock(false);
        // A short timeout keeps the test quick, as real time has to pass here. At 20 ms the count
        // is 41666 and needs no prescaler.
        WDGSetTimeout(Watchdog, 20.0, ClockMHz);
        WDGHandleIRQ(Watchdog, 1);
        WDGStart(Watchdog);
        // Polls until the entry appears and gives up after 5 s, which leaves a slow machine ample
        // room beyond the 20 ms.
        QTRY_COMPARE_WITH_TIMEOUT(Handled().size(), std::size_t{1}, 5000);
        QCOMPARE(Handled().front().args, std::string("0, 1, no restart, timer disabled"));
        QCOMPARE(StatusBit(Watchdog), 0u);
    }

    void manualClockOnlyMovesWhenInUse()
    {
        ProgramTwoSeconds(Watchdog);
        keldro::sim::UseManualClock(false);
        WDGStart(Watchdog);
        keldro::sim::AdvanceClock(5s); // ignored on the host's clock
        // Had the 5 s counted, the 2 s timeout would be over. The check itself has to run within 2
        // s of real time after the start.
        QCOMPARE(StatusBit(Watchdog), 1u);
        keldro::sim::UseManualClock(true); // carries on from the present
        // A negative step must leave the clock where it is. If it went back by 5 s, the 2 s added
        // below would not reach the expiry and the last check would fail.
        keldro::sim::AdvanceClock(-5s);
        QCOMPARE(StatusBit(Watchdog), 1u);
        keldro::sim::AdvanceClock(2s);
        QCOMPARE(StatusBit(Watchdog), 0u);
    }

    void temperature_data()
    {
        QTest::addColumn<std::optional<double>>("celsius");
        QTest::addColumn<uint32_t>("sensorCode");
        // The register counts sixteenths of a degree as a signed 16-bit number: 40.5 * 16 is 648,
        // and -12.0625 * 16 is -193, stored as 0xFF3F. 36.6 gives 585.6 and is rounded to 586.
        // 5000 * 16 does not fit and reads 0x8000, the same code as a missing sensor.
        QTest::newRow("fraction") << std::optional<double>(40.5) << 648u;
        QTest::newRow("below zero") << std::optional<double>(-12.0625) << 0xFF3Fu;
        QTest::newRow("finer than the register") << std::optional<double>(36.6) << 586u;
        QTest::newRow("beyond the register") << std::optional<double>(5000.0) << 0x8000u;
        QTest::newRow("not installed") << std::optional<double>() << 0x8000u;
    }
    void temperature()
    {
        QFETCH(std::optional<double>, celsius);
        QFETCH(uint32_t, sensorCode);
        UseCards(celsius);
        const double read = WDGReadTemp(Watchdog);
        // WDGReadTemp returns the configured value itself, not the register's rounded one, so 36.6
        // and even 5000.0 come back exactly. Without a sensor it returns NaN.
        if (celsius)
            QCOMPARE(read, *celsius);
        else
            QVERIFY(std::isnan(read));
        QCOMPARE(uint32_t{RelInPort(Watchdog, Temperature)}, sensorCode);
        // The status bit follows the sensor and not the code: at 5000 degrees the register reads
        // 0x8000 and the bit is still set.
        QCOMPARE(WDGReadStatus(Watchdog) & SensorFitted, celsius ? SensorFitted : 0u);
    }

    void temperatureOfOtherCards()
    {
        // UseCards gave the relay a temperature of 40.0, and the call must still return NaN,
        // because the kind of card decides.
        QVERIFY(std::isnan(WDGReadTemp(Relay)));
        QVERIFY(std::isnan(WDGReadTemp(-1)));
        keldro::UseBank(keldro::sim::DefaultBank()); // its watchdog is card 3
        QCOMPARE(WDGReadTemp(3), 38.5);
    }

    void emergencyReboot()
    {
        QCOMPARE(EmergencyReboot(), 1u);
        keldro::sim::SetEmergencyRebootResult(0);
        QCOMPARE(EmergencyReboot(), 0u);
        // The call that reported failure is journaled as well as the one that succeeded.
        QCOMPARE(keldro::CallCount("EmergencyReboot"), std::size_t{2});
    }

    void bankFileTemperature_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<std::optional<double>>("celsius");
        QTest::addColumn<QString>("error");
        // The 5 is the line of the temperature key in the file that the test writes, so it must
        // change if lines are added above that key.
        const QString fault = QStringLiteral(
            ":5: 'temperature' must be degrees Celsius, at least -273.15, or \"not installed\"");
        QTest::newRow("float") << QByteArray("41.25") << std::optional<double>(41.25) << QString();
        QTest::newRow("integer") << QByteArray("40") << std::optional<double>(40.0) << QString();
        // The lower limit itself is allowed.
        QTest::newRow("absolute zero")
            << QByteArray("-273.15") << std::optional<double>(-273.15) << QString();
        QTest::newRow("not installed")
            << QByteArray("\"not installed\"") << std::optional<double>() << QString();
        QTest::newRow("other text") << QByteArray("\"hot\"") << std::optional<double>() << fault;
        QTest::newRow("boolean") << QByteArray("false") << std::optional<double>() << fault;
        QTest::newRow("below absolute zero")
            << QByteArray("-300") << std::optional<double>() << fault;
        // TOML accepts nan as a float, so the parser lets it through and the range check has to
        // turn it away.
        QTest::newRow("not a number") << QByteArray("nan") << std::optional<double>() << fault;
    }
    void bankFileTemperature()
    {
        QFETCH(QByteArray, value);
        QFETCH(std::optional<double>, celsius);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("bank.toml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[[card]]\nname = \"Watchdog\"\ndevice = 0x3F80\nbase = 0x2A0\ntemperature = " +
                   value + "\n");
        // Closing flushes the text to disk, which has to happen before LoadBankFile opens the same
        // path.
        file.close();

        std::string fault;
        const auto bank = keldro::LoadBankFile(path.toStdString(), fault);
        if (!error.isEmpty()) {
            // A bad value fails the whole load: there is no bank, and the message names the file
            // and the line.
            QVERIFY(!bank);
            QCOMPARE(QString::fromStdString(fault), "libKELDRO: " + path + error);
            return;
        }
        QVERIFY2(bank, fault.c_str());
        QCOMPARE(bank->cards.at(0).temperature, celsius);
    }

    void bankFileWithoutTemperature()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("bank.toml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[[card]]\nname = \"Watchdog\"\ndevice = 0x3F80\nbase = 0x2A0\n");
        file.close();
        std::string fault;
        const auto bank = keldro::LoadBankFile(path.toStdString(), fault);
        QVERIFY2(bank, fault.c_str());
        // Without the key the card gets a sensor at 38.5 degrees. A card without a sensor has to
        // be asked for with "not installed".
        QCOMPARE(bank->cards.at(0).temperature, std::optional<double>(38.5));
    }
};

QTEST_GUILESS_MAIN(WatchdogTests)
#include "WatchdogTests.moc"
