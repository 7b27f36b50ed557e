// Interrupts of the simulated library: waits, latch, busy, abort, faults,
// storm, periodic source, the register-driven sources, and all of it at once
// from many threads. Runs without an event loop, so it also runs as it is
// under ThreadSanitizer.
#include "support/TestSupport.h"

#include <KELDRO.h>
#include <QCoreApplication>
#include <QTest>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <keldro/sim/Control.h>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
namespace {

// The default bank.
constexpr int kCos1 = 0;
constexpr int kCos2 = 1;
constexpr int kCos5 = 2;
constexpr int kWatchdog = 3;
constexpr int kGeneric = 4;

constexpr auto kPatience = 10s; // for what must happen; never reached when it works

struct Outcome
{
    uint32_t result = 0;
    int error = 0; // errno when result is 0
};

Outcome Wait(int card)
{
    const uint32_t result = WaitForIRQ(card);
    const int error = errno;
    return {result, result != 0 ? 0 : error};
}

Outcome CosWait(int card, uint32_t groups, void *samples)
{
    const uint32_t result = COSWaitForIRQ(card, groups, samples);
    const int error = errno;
    return {result, result != 0 ? 0 : error};
}

std::future<Outcome> WaitInBackground(int card)
{
    return std::async(std::launch::async, [card] { return Wait(card); });
}

bool Ready(std::future<Outcome> &wait, std::chrono::milliseconds patience = kPatience)
{
    return wait.wait_for(patience) == std::future_status::ready;
}

// Polls a condition. The library signals nothing when a wait starts to
// block, so a test that needs a blocked wait has to look.
bool Eventually(const std::function<bool()> &condition)
{
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

bool BlockedIn(int card)
{
    return Eventually([card] { return keldro::WaitPending(card); });
}

// Register paths of both editions to the I/O window.
enum Path { Port, Bar2 };

uint32_t Write(int path, int card, uint32_t offset, int width, uint32_t value)
{
    if (path == Port) {
        return width == 1 ? RelOutPortB(card, offset, value) : RelOutPortL(card, offset, value);
    }
    return width == 1 ? OutBAR8(card, 2, offset, value) : OutBAR32(card, 2, offset, value);
}

uint32_t Read(int path, int card, uint32_t offset, int width)
{
    if (path == Port) {
        return width == 1 ? RelInPortB(card, offset) : RelInPortL(card, offset);
    }
    return width == 1 ? InBAR8(card, 2, offset) : InBAR32(card, 2, offset);
}

void AddPathRows(const char *name, const std::function<void(QTestData &)> &more)
{
    for (int path : {Port, Bar2}) {
        more(QTest::addRow("%s, %s", name, path == Port ? "port" : "BAR 2") << path);
    }
}

// Bytes of a COS sample buffer: A, B, C of each group.
using Samples = std::array<uint8_t, 3 * 5>;

// The mask or enable register of a COS card, and what unmasks every group.
struct CosMask
{
    uint32_t offset;
    uint8_t allUnmasked;
    uint8_t reset;
};

CosMask MaskOf(int groups)
{
    if (groups <= 2) {
        return {0x0B, 0x00, 0xFF};
    }
    return {0x1C, static_cast<uint8_t>((1u << groups) - 1), 0x00};
}

uint8_t Masking(int groups, uint32_t maskedGroups)
{
    const uint32_t all = (1u << groups) - 1;
    return static_cast<uint8_t>(groups <= 2 ? maskedGroups : all & ~maskedGroups);
}

} // namespace

class IrqTests : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        keldro::SetJournalCapacity(100'000);
        keldro::UseBank(keldro::sim::DefaultBank());
    }
    void cleanup()
    {
        // A failed check may leave a wait blocked: end it before the next
        // test replaces the bank.
        for (int card = 0; card < 5; ++card) {
            keldro::sim::SetAbortRefused(card, false);
            keldro::sim::SetInterruptRate(card, 0);
            AbortRequest(card);
        }
    }

    // N raised is N delivered, one per wait, whether the raise finds a wait
    // blocked or not, and by every way of raising.
    void latchDeliversEachInterruptOnce_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<uint>("count");
        const char *hows[] = {"control", "port write at 0x10", "BAR 2 write at 0x10"};
        for (int how = 0; how < 3; ++how) {
            for (uint count : {1u, 3u, 500u}) {
                QTest::addRow("%s, %u", hows[how], count) << how << count;
            }
        }
    }
    void latchDeliversEachInterruptOnce()
    {
        QFETCH(int, how);
        QFETCH(uint, count);
        const auto raise = [how](uint32_t n) {
            if (how == 0) {
                QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, n));
            } else {
                QCOMPARE(Write(how == 1 ? Port : Bar2, kGeneric, 0x10, 4, n), 1u);
            }
        };

        // Raised into a blocked wait: that wait takes one, the rest latch.
        auto first = WaitInBackground(kGeneric);
        QVERIFY(BlockedIn(kGeneric));
        raise(count);
        QVERIFY(Ready(first));
        QCOMPARE(first.get().result, 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), uint64_t{count} - 1);

        // Raised with no wait: all latch, and later waits return at once.
        raise(count);
        for (uint i = 0; i < 2 * count - 1; ++i) {
            QCOMPARE(Wait(kGeneric).result, 1u);
        }
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), 2 * uint64_t{count});
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u);

        // Nothing left: the next wait blocks.
        auto last = WaitInBackground(kGeneric);
        QVERIFY(BlockedIn(kGeneric));
        QCOMPARE(last.wait_for(0s), std::future_status::timeout);
        QCOMPARE(AbortRequest(kGeneric), 1u);
        QVERIFY(Ready(last));
        QCOMPARE(last.get().error, ECANCELED);
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), 2 * uint64_t{count});
    }

    // A worker's loop against bursts that land while it waits and while it
    // is away: it counts exactly what was raised.
    void noInterruptLostBetweenWaits()
    {
        std::atomic<uint64_t> counted{0};
        auto worker = std::async(std::launch::async, [&counted] {
            Outcome outcome;
            while ((outcome = Wait(kGeneric)).result != 0) {
                counted.fetch_add(1);
                if (counted.load() % 7 == 0) {
                    std::this_thread::yield(); // away from the driver for a while
                }
            }
            return outcome;
        });
        std::mt19937 random(42);
        uint64_t raised = 0;
        for (int burst = 0; burst < 300; ++burst) {
            const auto count = static_cast<uint32_t>(random() % 5 + 1);
            QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, count));
            raised += count;
        }
        QVERIFY(
            Eventually([&] { return counted.load() == raised && keldro::WaitPending(kGeneric); }));
        QCOMPARE(AbortRequest(kGeneric), 1u);
        QVERIFY(Ready(worker));
        QCOMPARE(worker.get().error, ECANCELED);
        QCOMPARE(counted.load(), raised);
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), raised);
    }

    // One pending request per card: a second wait of either kind fails at
    // once with EBUSY, and the first goes on undisturbed.
    void secondWaitIsBusy()
    {
        auto first = WaitInBackground(kCos2);
        QVERIFY(BlockedIn(kCos2));

        QCOMPARE(Wait(kCos2).error, EBUSY);
        Samples samples{};
        samples.fill(0xEE);
        QCOMPARE(CosWait(kCos2, 2, samples.data()).error, EBUSY);
        QCOMPARE(samples[0], 0xEE); // a refused wait writes nothing

        QVERIFY(keldro::WaitPending(kCos2));
        QVERIFY(!keldro::WaitPending(kCos1)); // other cards are free
        QVERIFY(keldro::sim::RaiseInterrupts(kCos2, 1));
        QVERIFY(Ready(first));
        QCOMPARE(first.get().result, 1u);
        QCOMPARE(keldro::DeliveredInterrupts(kCos2), 1u);
    }

    // AbortRequest ends the pending wait; with none pending it answers 0
    // and is not remembered.
    void abortEndsOnlyAPendingWait()
    {
        QCOMPARE(AbortRequest(kGeneric), 0u);
        auto wait = WaitInBackground(kGeneric);
        QVERIFY(BlockedIn(kGeneric));
        QCOMPARE(wait.wait_for(0s), std::future_status::timeout); // the earlier abort is gone

        QCOMPARE(AbortRequest(kGeneric), 1u);
        QVERIFY(Ready(wait));
        const Outcome aborted = wait.get();
        QCOMPARE(aborted.result, 0u);
        QCOMPARE(aborted.error, ECANCELED);
        QVERIFY(!keldro::WaitPending(kGeneric));
        QCOMPARE(AbortRequest(kGeneric), 0u);

        // An abort neither eats latched interrupts nor counts as one.
        QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 2));
        QCOMPARE(AbortRequest(kGeneric), 0u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 2u);
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), 0u);

        QCOMPARE(AbortRequest(-1), 0u);
        QCOMPARE(AbortRequest(5), 0u);
    }

    // An abort after the interrupt reached the wait finds nothing pending,
    // and the wait still reports its interrupt.
    void abortAfterDeliveryFindsNothing()
    {
        auto wait = WaitInBackground(kGeneric);
        QVERIFY(BlockedIn(kGeneric));
        QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 1));
        QCOMPARE(AbortRequest(kGeneric), 0u);
        QVERIFY(Ready(wait));
        QCOMPARE(wait.get().result, 1u);
    }

    void refusedAbortLeavesTheWaitBlocked()
    {
        auto wait = WaitInBackground(kCos1);
        QVERIFY(BlockedIn(kCos1));
        QVERIFY(keldro::sim::SetAbortRefused(kCos1, true));
        QCOMPARE(AbortRequest(kCos1), 0u);
        QCOMPARE(AbortRequest(kCos1), 0u);
        QVERIFY(keldro::WaitPending(kCos1));
        QCOMPARE(wait.wait_for(0s), std::future_status::timeout);

        QVERIFY(keldro::sim::SetAbortRefused(kCos1, false));
        QCOMPARE(AbortRequest(kCos1), 1u);
        QVERIFY(Ready(wait));
        QCOMPARE(wait.get().error, ECANCELED);
    }

    // An injected fault fails the pending wait, or the next one, with its
    // code, once; latched interrupts stay for the waits after it.
    void injectedFaults_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<bool>("whilePending");
        for (uint code : {0u, 1u, uint(EIO), uint(ECANCELED), 0xFFFFFFFFu}) {
            QTest::addRow("%u, into a blocked wait", code) << code << true;
            QTest::addRow("%u, for the next wait", code) << code << false;
        }
    }
    void injectedFaults()
    {
        QFETCH(uint, code);
        QFETCH(bool, whilePending);
        Outcome failed;
        if (whilePending) {
            auto wait = WaitInBackground(kGeneric);
            QVERIFY(BlockedIn(kGeneric));
            QVERIFY(keldro::sim::InjectWaitFault(kGeneric, code));
            QVERIFY(Ready(wait));
            failed = wait.get();
            QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 1));
        } else {
            QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 1));
            QVERIFY(keldro::sim::InjectWaitFault(kGeneric, code));
            failed = Wait(kGeneric);
        }
        QCOMPARE(failed.result, 0u);
        QCOMPARE(static_cast<uint>(failed.error), code);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 1u);
        QCOMPARE(Wait(kGeneric).result, 1u); // the fault was used up
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), 1u);
    }

    // Waits on a card that does not exist, or with arguments the driver
    // cannot serve, fail at once with a code that is neither abort nor busy.
    void badWaitsFailAtOnce_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<uint>("groups");
        QTest::addColumn<bool>("nullBuffer");
        QTest::newRow("card -1") << -1 << 0u << false;
        QTest::newRow("card past the bank") << 5 << 1u << false;
        QTest::newRow("more groups than any card") << kCos5 << 6u << false;
        QTest::newRow("groups without a buffer") << kCos1 << 1u << true;
    }
    void badWaitsFailAtOnce()
    {
        QFETCH(int, card);
        QFETCH(uint, groups);
        QFETCH(bool, nullBuffer);
        Samples samples{};
        const Outcome outcome =
            groups == 0 ? Wait(card) : CosWait(card, groups, nullBuffer ? nullptr : samples.data());
        QCOMPARE(outcome.result, 0u);
        QVERIFY(outcome.error != 0 && outcome.error != ECANCELED && outcome.error != EBUSY);
        QVERIFY(!keldro::WaitPending(card));
    }

    // Storm: every wait returns at once, a blocked one too; switched off,
    // waits block again. The journal keeps counting every call.
    void stormReturnsEveryWaitAtOnce()
    {
        auto blocked = WaitInBackground(kGeneric);
        QVERIFY(BlockedIn(kGeneric));
        QVERIFY(keldro::sim::SetStorm(kGeneric, true));
        QVERIFY(Ready(blocked));
        QCOMPARE(blocked.get().result, 1u);

        keldro::SetJournalCapacity(100);
        constexpr int kWaits = 20000;
        for (int i = 0; i < kWaits; ++i) {
            const Outcome outcome = i % 2 == 0 ? Wait(kGeneric) : CosWait(kGeneric, 0, nullptr);
            QCOMPARE(outcome.result, 1u);
        }
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), uint64_t{kWaits} + 1);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u);
        QCOMPARE(keldro::CallCount("WaitForIRQ") + keldro::CallCount("COSWaitForIRQ"),
                 std::size_t{kWaits} + 1);
        QCOMPARE(keldro::Journal().size(), 100u);

        QVERIFY(keldro::sim::SetStorm(kGeneric, false));
        auto after = WaitInBackground(kGeneric);
        QVERIFY(BlockedIn(kGeneric));
        QCOMPARE(AbortRequest(kGeneric), 1u);
        QVERIFY(Ready(after));
        QCOMPARE(after.get().error, ECANCELED);
    }

    // The periodic source never runs ahead of its rate, by the control
    // interface or by the generic card's register.
    void periodicSourceKeepsItsRate_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("control") << 0;
        QTest::newRow("port write at 0x14") << 1;
        QTest::newRow("BAR 2 write at 0x14") << 2;
    }
    void periodicSourceKeepsItsRate()
    {
        QFETCH(int, how);
        constexpr uint32_t kRate = 400;
        constexpr uint64_t kCount = 40; // 0.1 s worth
        const auto start = std::chrono::steady_clock::now();
        if (how == 0) {
            QVERIFY(keldro::sim::SetInterruptRate(kGeneric, kRate));
        } else {
            const int path = how == 1 ? Port : Bar2;
            QCOMPARE(Write(path, kGeneric, 0x14, 4, kRate), 1u);
            QCOMPARE(Read(path, kGeneric, 0x14, 4), kRate);
        }
        for (uint64_t i = 0; i < kCount; ++i) {
            auto wait = WaitInBackground(kGeneric);
            QVERIFY(Ready(wait));
            QCOMPARE(wait.get().result, 1u);
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        QVERIFY2(elapsed.count() >= static_cast<double>(kCount) / kRate,
                 qPrintable(QString::number(elapsed.count())));
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), kCount);
    }

    // Rate 0 stops the source, by either way of setting it, and is a
    // barrier: once it returns the latch stands still, even at a flooding
    // rate whose thread is raising at that very moment. Another card's
    // source serves as the clock that shows time has passed.
    void periodicSourceStops()
    {
        constexpr uint32_t kFlood = 1'000'000;
        for (int round = 0; round < 10; ++round) {
            const uint64_t genericBefore = keldro::sim::LatchedInterrupts(kGeneric);
            const uint64_t cosBefore = keldro::sim::LatchedInterrupts(kCos1);
            QCOMPARE(RelOutPortL(kGeneric, 0x14, kFlood), 1u);
            QVERIFY(keldro::sim::SetInterruptRate(kCos1, kFlood));
            QVERIFY(Eventually([&] {
                return keldro::sim::LatchedInterrupts(kGeneric) > genericBefore + 1000 &&
                       keldro::sim::LatchedInterrupts(kCos1) > cosBefore + 1000;
            }));
            QCOMPARE(RelOutPortL(kGeneric, 0x14, 0), 1u);
            QVERIFY(keldro::sim::SetInterruptRate(kCos1, 0));
            const uint64_t generic = keldro::sim::LatchedInterrupts(kGeneric);
            const uint64_t cos = keldro::sim::LatchedInterrupts(kCos1);
            QCOMPARE(keldro::sim::InterruptRate(kGeneric), 0.0);
            QCOMPARE(keldro::sim::InterruptRate(kCos1), 0.0);

            const uint64_t clock = keldro::sim::LatchedInterrupts(kCos2);
            QVERIFY(keldro::sim::SetInterruptRate(kCos2, 1000));
            QVERIFY(
                Eventually([&] { return keldro::sim::LatchedInterrupts(kCos2) >= clock + 20; }));
            QVERIFY(keldro::sim::SetInterruptRate(kCos2, 0));
            QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), generic);
            QCOMPARE(keldro::sim::LatchedInterrupts(kCos1), cos);
        }

        // And starts again.
        const uint64_t cos = keldro::sim::LatchedInterrupts(kCos1);
        QVERIFY(keldro::sim::SetInterruptRate(kCos1, 2000));
        QCOMPARE(keldro::sim::InterruptRate(kCos1), 2000.0);
        QVERIFY(Eventually([&] { return keldro::sim::LatchedInterrupts(kCos1) > cos; }));
    }

    void badRatesRefused_data()
    {
        QTest::addColumn<double>("rate");
        QTest::newRow("negative") << -1.0;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity();
    }
    void badRatesRefused()
    {
        QFETCH(double, rate);
        QVERIFY(!keldro::sim::SetInterruptRate(kGeneric, rate));
        QVERIFY(!keldro::sim::SetInterruptRate(5, 10));
        QVERIFY(keldro::sim::SetInterruptRate(kGeneric, 0));
    }

    // The register's largest rate floods the latch without losing count;
    // the smallest positive rate is served (nothing due for ages) and stops.
    void extremeRatesAreServed()
    {
        QCOMPARE(RelOutPortL(kGeneric, 0x14, 0xFFFFFFFF), 1u);
        QVERIFY(Eventually([] { return keldro::sim::LatchedInterrupts(kGeneric) >= 1'000'000; }));
        QCOMPARE(RelOutPortL(kGeneric, 0x14, 0), 1u);
        const uint64_t latched = keldro::sim::LatchedInterrupts(kGeneric);
        QCOMPARE(Wait(kGeneric).result, 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), latched - 1);

        QVERIFY(keldro::sim::SetInterruptRate(kCos1, std::numeric_limits<double>::denorm_min()));
        QVERIFY(keldro::sim::SetInterruptRate(kCos1, std::numeric_limits<double>::max()));
        QVERIFY(Eventually([] { return keldro::sim::LatchedInterrupts(kCos1) > 0; }));
        QVERIFY(keldro::sim::SetInterruptRate(kCos1, 0));
    }

    // Register map of the COS cards: ports loop back, +3 reads 0, the mask
    // or enable register starts with every group masked.
    void cosRegisters_data()
    {
        QTest::addColumn<int>("path");
        QTest::addColumn<int>("card");
        QTest::addColumn<int>("groups");
        const struct
        {
            const char *name;
            int card;
            int groups;
        } cards[] = {{"1 group", kCos1, 1}, {"2 groups", kCos2, 2}, {"5 groups", kCos5, 5}};
        for (const auto &c : cards) {
            AddPathRows(c.name, [&c](QTestData &row) { row << c.card << c.groups; });
        }
    }
    void cosRegisters()
    {
        QFETCH(int, path);
        QFETCH(int, card);
        QFETCH(int, groups);
        const CosMask mask = MaskOf(groups);
        QCOMPARE(Read(path, card, mask.offset, 1), uint32_t{mask.reset});
        for (int group = 0; group < groups; ++group) {
            const auto base = static_cast<uint32_t>(4 * group);
            const auto value = 0x00C0B0A0u + static_cast<uint32_t>(group) * 0x010101u;
            QCOMPARE(Write(path, card, base, 4, 0xFF000000u | value), 1u);
            QCOMPARE(Read(path, card, base, 4), value); // +3 reads 0
            QCOMPARE(Read(path, card, base + 1, 1), (value >> 8) & 0xFF);
        }
        QCOMPARE(keldro::sim::LatchedInterrupts(card), 0u); // all masked from reset
        QCOMPARE(Read(path, card, 0x1F, 1), 0u);
        QCOMPARE(Write(path, card, 0x20, 1, 1), 0u); // 32-byte window
        QCOMPARE(Read(path, card, 0x20, 1), 0xFFu);
    }

    // A port write that changes an unmasked group raises one interrupt; the
    // COS wait then copies every group's A, B, C.
    void cosLoopbackRaisesThroughTheMask_data() { cosRegisters_data(); }
    void cosLoopbackRaisesThroughTheMask()
    {
        QFETCH(int, path);
        QFETCH(int, card);
        QFETCH(int, groups);
        const CosMask mask = MaskOf(groups);
        const auto last = static_cast<uint32_t>(groups - 1);

        QCOMPARE(Write(path, card, mask.offset, 1, mask.allUnmasked), 1u);
        QCOMPARE(Read(path, card, mask.offset, 1), uint32_t{mask.allUnmasked});
        Samples expected{};
        for (uint32_t group = 0; group < last; ++group) {
            for (uint32_t port = 0; port < 3; ++port) {
                const auto byte = static_cast<uint8_t>(0x10 * (group + 1) + port);
                QCOMPARE(Write(path, card, 4 * group + port, 1, byte), 1u);
                expected[3 * group + port] = byte;
            }
        }
        QCOMPARE(keldro::sim::LatchedInterrupts(card),
                 3 * uint64_t{last}); // one per changing write

        // Into a blocked wait: the bytes of every group, the last one's new.
        for (uint64_t i = 0; i < 3 * uint64_t{last}; ++i) {
            QCOMPARE(Wait(card).result, 1u);
        }
        Samples samples{};
        auto wait = std::async(std::launch::async, [&] {
            return CosWait(card, static_cast<uint32_t>(groups), samples.data());
        });
        QVERIFY(BlockedIn(card));
        QCOMPARE(Write(path, card, 4 * last + 1, 1, 0x5B), 1u);
        expected[3 * last + 1] = 0x5B;
        QVERIFY(Ready(wait));
        QCOMPARE(wait.get().result, 1u);
        QCOMPARE(samples, expected);

        // The same value again is no change of state.
        QCOMPARE(Write(path, card, 4 * last + 1, 1, 0x5B), 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(card), 0u);
        // A 32-bit write over A, B and C is one change of state.
        QCOMPARE(Write(path, card, 4 * last, 4, 0x00030201), 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(card), 1u);

        // Masking the last group silences it alone.
        QCOMPARE(Write(path, card, mask.offset, 1, Masking(groups, 1u << last)), 1u);
        QCOMPARE(Write(path, card, 4 * last, 1, 0x77), 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(card), 1u);
        if (groups > 1) {
            QCOMPARE(Write(path, card, 0, 1, 0x66), 1u);
            QCOMPARE(keldro::sim::LatchedInterrupts(card), 2u);
        }
        // A masked change still shows in the next interrupt's bytes.
        QCOMPARE(CosWait(card, static_cast<uint32_t>(groups), samples.data()).result, 1u);
        QCOMPARE(samples[3 * last], 0x77);
    }

    // On 3- to 5-group cards 0x0B is group 2's unused byte, not a mask.
    void largeCosCardHasNoMaskAtB()
    {
        QCOMPARE(RelOutPortB(kCos5, 0x0B, 0x00), 1u);
        QCOMPARE(RelInPortB(kCos5, 0x0B), 0);
        QCOMPARE(RelOutPortB(kCos5, 0x08, 0x42), 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos5), 0u);
        QCOMPARE(RelOutPortB(kCos5, 0x1C, 0x04), 1u); // enables group 2 only
        QCOMPARE(RelOutPortB(kCos5, 0x08, 0x43), 1u);
        QCOMPARE(RelOutPortB(kCos5, 0x04, 0x43), 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos5), 1u);
    }

    // The test bench's inputs bypass the mask and show in the registers.
    void setCosInputs()
    {
        QVERIFY(keldro::sim::SetCosInputs(kCos2, 1, 0xA1, 0xB1, 0xC1));
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos2), 1u);
        QCOMPARE(RelInPortL(kCos2, 4), 0x00C1B1A1u);
        QVERIFY(keldro::sim::SetCosInputs(kCos2, 1, 0xA1, 0xB1, 0xC1)); // raises even unchanged
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos2), 2u);

        Samples samples{};
        samples.fill(0xEE);
        QCOMPARE(CosWait(kCos2, 2, samples.data()).result, 1u);
        const Samples expected{0,    0,    0,    0xA1, 0xB1, 0xC1, 0xEE, 0xEE,
                               0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        QCOMPARE(samples, expected); // exactly groups × 3 bytes written

        // Asking for fewer groups copies fewer; groups the card lacks read all ones.
        samples.fill(0xEE);
        QCOMPARE(CosWait(kCos2, 1, samples.data()).result, 1u);
        QCOMPARE(samples[2], 0);
        QCOMPARE(samples[3], 0xEE);
        QVERIFY(keldro::sim::SetCosInputs(kCos1, 0, 1, 2, 3));
        QCOMPARE(CosWait(kCos1, 2, samples.data()).result, 1u);
        const Samples wider{1,    2,    3,    0xFF, 0xFF, 0xFF, 0xEE, 0xEE,
                            0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        QCOMPARE(samples, wider);

        QVERIFY(!keldro::sim::SetCosInputs(kCos2, 2, 0, 0, 0));
        QVERIFY(!keldro::sim::SetCosInputs(kGeneric, 0, 0, 0, 0));
        QVERIFY(!keldro::sim::SetCosInputs(-1, 0, 0, 0, 0));
    }

    // Every kind of card has a line, and WaitForIRQ on a COS card takes the
    // same interrupts as COSWaitForIRQ.
    void everyCardHasOneLatch()
    {
        for (int card : {kCos1, kWatchdog, kGeneric}) {
            QVERIFY(keldro::sim::RaiseInterrupts(card, 2));
        }
        QVERIFY(keldro::sim::SetCosInputs(kCos1, 0, 9, 9, 9));
        Samples samples{};
        QCOMPARE(Wait(kCos1).result, 1u);
        QCOMPARE(CosWait(kCos1, 1, samples.data()).result, 1u);
        QCOMPARE(samples[0], 9);
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos1), 1u);
        QCOMPARE(Wait(kWatchdog).result, 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kWatchdog), 1u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 2u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos2), 0u);
        QVERIFY(!keldro::sim::RaiseInterrupts(5, 1));
        QCOMPARE(keldro::sim::LatchedInterrupts(5), 0u);
    }

    // Replacing the bank under a blocked wait is a test's mistake; the wait
    // fails (not abort, not busy) instead of touching a destroyed card.
    void replacedCardFailsItsBlockedWait()
    {
        QVERIFY(keldro::sim::SetInterruptRate(kGeneric, 1000));
        auto wait = WaitInBackground(kCos1);
        QVERIFY(BlockedIn(kCos1));
        keldro::UseBank(keldro::sim::DefaultBank());
        QVERIFY(Ready(wait));
        const Outcome outcome = wait.get();
        QCOMPARE(outcome.result, 0u);
        QVERIFY(outcome.error != ECANCELED && outcome.error != EBUSY);
        QVERIFY(!keldro::WaitPending(kCos1));
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u); // a fresh card, no source running
    }

    // Many threads on several cards: waiters, intruders that get EBUSY,
    // raisers by call and by register, aborters and readers. Every raised
    // interrupt is delivered once or still latched; every success counted.
    void concurrentUse()
    {
        constexpr int kCards = 4;
        using keldrotest::MakeCard;
        keldro::UseBank(
            keldrotest::MakeBank({MakeCard("G0", 0x1B40, 0x200), MakeCard("G1", 0x1B40, 0x220),
                                  MakeCard("C2", 0x4A20, 0x240), MakeCard("C5", 0x4A39, 0x260)}));
        RelOutPortB(2, 0x0B, 0x00);
        RelOutPortB(3, 0x1C, 0x1F);
        keldro::SetJournalCapacity(1000);

        constexpr uint32_t kStopCode = 0x5707;
        std::atomic<bool> stopping{false};
        std::array<std::atomic<uint64_t>, kCards> succeeded{};
        std::array<std::atomic<uint64_t>, kCards> raised{};
        std::atomic<uint64_t> unexpected{0};

        const auto waiter = [&](int card, bool cos) {
            Samples samples{};
            while (true) {
                const Outcome outcome = cos ? CosWait(card, 2, samples.data()) : Wait(card);
                if (outcome.result != 0) {
                    succeeded[static_cast<std::size_t>(card)].fetch_add(1);
                } else if (outcome.error == static_cast<int>(kStopCode) && stopping.load()) {
                    return;
                } else if (outcome.error != ECANCELED && outcome.error != EBUSY &&
                           outcome.error != static_cast<int>(kStopCode)) {
                    unexpected.fetch_add(1);
                }
            }
        };
        const auto raiser = [&](unsigned seed) {
            std::mt19937 random(seed);
            for (int i = 0; i < 3000; ++i) {
                const auto card = static_cast<int>(random() % kCards);
                const auto count = static_cast<uint32_t>(random() % 3 + 1);
                if (card < 2 && i % 2 == 0) {
                    RelOutPortL(card, 0x10, count);
                } else if (card >= 2 && i % 2 == 0) {
                    keldro::sim::SetCosInputs(card, 1, static_cast<uint8_t>(i), 0, 0);
                    raised[static_cast<std::size_t>(card)].fetch_add(1);
                    continue;
                } else {
                    keldro::sim::RaiseInterrupts(card, count);
                }
                raised[static_cast<std::size_t>(card)].fetch_add(count);
            }
        };
        const auto meddler = [&](unsigned seed) {
            std::mt19937 random(seed);
            while (!stopping.load()) {
                const auto card = static_cast<int>(random() % kCards);
                switch (random() % 5) {
                case 0:
                    AbortRequest(card);
                    break;
                case 1:
                    keldro::WaitPending(card);
                    keldro::DeliveredInterrupts(card);
                    break;
                case 2:
                    RelInPortL(card, 4);
                    InBAR32(card, 2, 0);
                    break;
                case 3:
                    keldro::CallCount("WaitForIRQ");
                    keldro::Journal();
                    break;
                default:
                    std::this_thread::yield();
                }
            }
        };

        std::vector<std::future<void>> workers;
        for (int card = 0; card < kCards; ++card) {
            workers.push_back(std::async(std::launch::async, waiter, card, false));
            workers.push_back(std::async(std::launch::async, waiter, card, card >= 2));
        }
        std::vector<std::future<void>> others;
        for (unsigned seed : {1u, 2u, 3u}) {
            others.push_back(std::async(std::launch::async, raiser, seed));
        }
        others.push_back(std::async(std::launch::async, meddler, 7u));
        others.push_back(std::async(std::launch::async, meddler, 8u));
        others.push_back(std::async(std::launch::async, [] {
            for (int i = 0; i < 50; ++i) {
                keldro::sim::SetStorm(1, true);
                std::this_thread::yield();
                keldro::sim::SetStorm(1, false);
            }
        }));
        for (std::size_t i = 0; i < 3; ++i) {
            others[i].wait(); // the raisers
        }
        stopping.store(true);
        for (std::size_t i = 3; i < others.size(); ++i) {
            others[i].wait();
        }
        // Each waiter leaves at a stop fault; one fault ends one wait, so
        // keep offering them until every waiter has gone.
        QVERIFY(Eventually([&] {
            for (int card = 0; card < kCards; ++card) {
                keldro::sim::InjectWaitFault(card, kStopCode);
            }
            for (auto &worker : workers) {
                if (worker.wait_for(0s) != std::future_status::ready) {
                    return false;
                }
            }
            return true;
        }));

        QCOMPARE(unexpected.load(), 0u);
        for (int card = 0; card < kCards; ++card) {
            const auto i = static_cast<std::size_t>(card);
            QCOMPARE(keldro::DeliveredInterrupts(card), succeeded[i].load());
            if (card != 1) { // the storm delivers without raising
                QCOMPARE(succeeded[i].load() + keldro::sim::LatchedInterrupts(card),
                         raised[i].load());
            } else {
                QVERIFY(succeeded[i].load() + keldro::sim::LatchedInterrupts(card) >=
                        raised[i].load());
            }
            QVERIFY(raised[i].load() > 0);
        }
    }
};

namespace {

// A thread still blocked in a wait whose abort is refused, a periodic
// source running: the process must exit cleanly all the same.
int ExitWhileBlocked()
{
    keldro::sim::SetAbortRefused(kCos1, true);
    AbortRequest(kCos1);
    std::thread([] { Wait(kCos1); }).detach();
    keldro::sim::SetInterruptRate(kGeneric, 5000);
    std::thread([] {
        while (Wait(kGeneric).result != 0) {
        }
    }).detach();
    if (!BlockedIn(kCos1) ||
        !Eventually([] { return keldro::DeliveredInterrupts(kGeneric) > 10; })) {
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--exit-while-blocked") == 0) {
        return ExitWhileBlocked();
    }
    QCoreApplication app(argc, argv);
    IrqTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "IrqTests.moc"
