// The journal: what each call records, and how it stays bounded.
#include "support/TestSupport.h"

#include <QTest>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Makes library calls and compares what the journal then holds, as function names with argument
// text, against exact expectations. Every slot begins with init's reset, so entries and counts
// come from that slot or row alone. The recordedArguments pair carries each call through the QTest
// table as a std::function, which is why that type is declared as a metatype. The later slots vary
// the capacity, the bank and the number of calling threads. RunJournalTests runs them all.
Q_DECLARE_METATYPE(std::function<void()>)

namespace {

// Gives QCOMPARE a typed right-hand side. A bare braced list has no type to deduce, and its commas
// would split the macro's arguments.
std::vector<keldro::Call> Calls(std::initializer_list<keldro::Call> calls)
{
    return calls;
}

} // namespace

class JournalTests : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs init before every slot and every data row, so a check may compare the whole
    // journal rather than search it.
    void init() { keldrotest::ResetLibrary(); }

    // Arguments are decimal as passed; doubles in shortest round-trip form;
    // pointers left out.
    void recordedArguments_data()
    {
        QTest::addColumn<std::function<void()>>("call");
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("args");
        // The name serves as both row tag and expected function, so it must be spelled exactly as
        // the journal records it.
        auto row = [](const char *name, std::function<void()> call, const char *args) {
            QTest::newRow(name) << std::move(call) << QString(name) << QString(args);
        };
        row(
            "GetNumCards", [] { GetNumCards(); }, "");
        row(
            "QueryCardInfo", [] { QueryCardInfo(3, nullptr, nullptr, nullptr, nullptr); }, "3");
        row(
            "WaitForIRQ", [] { WaitForIRQ(-1); }, "-1");
        // The pointer leaves no trace, not even a separator: three arguments give "2, 5".
        row(
            "COSWaitForIRQ", [] { COSWaitForIRQ(2, 5, nullptr); }, "2, 5");
        row(
            "AbortRequest", [] { AbortRequest(2); }, "2");
        row(
            "WDGInit", [] { WDGInit(3); }, "3");
        row(
            "WDGHandleIRQ", [] { WDGHandleIRQ(3, 1); }, "3, 1");
        row(
            "WDGSetTimeout", [] { WDGSetTimeout(0, 2000, 2.08333); }, "0, 2000, 2.08333");
        // A fixed precision would fail on one of these two: 17 digits would print
        // 0.10000000000000001, and 6 would print 33.3333.
        row(
            "WDGSetResetDuration", [] { WDGSetResetDuration(3, 0.1, 33.333333333333336); },
            "3, 0.1, 33.333333333333336");
        row(
            "WDGStart", [] { WDGStart(3); }, "3");
        row(
            "WDGPet", [] { WDGPet(3); }, "3");
        row(
            "WDGStop", [] { WDGStop(3); }, "3");
        row(
            "WDGReadTemp", [] { WDGReadTemp(3); }, "3");
        row(
            "WDGReadStatus", [] { WDGReadStatus(3); }, "3");
        row(
            "EmergencyReboot", [] { EmergencyReboot(); }, "");
        row(
            "RelInPortB", [] { RelInPortB(0, 7); }, "0, 7");
        row(
            "RelInPort", [] { RelInPort(0, 8); }, "0, 8");
        // The value is unsigned, so all bits set reads 4294967295 and not -1.
        row(
            "RelInPortL", [] { RelInPortL(0, 0xFFFFFFFF); }, "0, 4294967295");
        row(
            "RelOutPortB", [] { RelOutPortB(1, 2, 255); }, "1, 2, 255");
        row(
            "RelOutPort", [] { RelOutPort(1, 2, 0xBEEF); }, "1, 2, 48879");
        row(
            "RelOutPortL", [] { RelOutPortL(1, 4, 0xFFFFFFFF); }, "1, 4, 4294967295");
        // Hexadecimal in the source, decimal in the journal: 0x2C0 is 2 * 256 + 192 = 704.
        row(
            "InPortB", [] { InPortB(0x2C0); }, "704");
        row(
            "InBAR8", [] { InBAR8(4, 2, 16); }, "4, 2, 16");
        row(
            "InBAR16", [] { InBAR16(4, 255, 16); }, "4, 255, 16");
        row(
            "InBAR32", [] { InBAR32(4, 0, 16); }, "4, 0, 16");
        row(
            "OutBAR8", [] { OutBAR8(4, 1, 0, 9); }, "4, 1, 0, 9");
        row(
            "OutBAR16", [] { OutBAR16(4, 3, 2, 9); }, "4, 3, 2, 9");
        row(
            "OutBAR32", [] { OutBAR32(4, 3, 4, 9); }, "4, 3, 4, 9");
    }
    void recordedArguments()
    {
        QFETCH(std::function<void()>, call);
        QFETCH(QString, function);
        QFETCH(QString, args);
        call();
        // The whole journal is compared, so a call that also recorded a second entry would fail
        // here.
        QCOMPARE(keldro::Journal(), Calls({{function.toStdString(), args.toStdString()}}));
        QCOMPARE(keldro::CallCount(function.toStdString()), std::size_t{1});
    }

    void orderAndClearing()
    {
        GetNumCards();
        RelOutPortB(0, 1, 2);
        GetNumCards();
        QCOMPARE(keldro::Journal(),
                 Calls({{"GetNumCards", ""}, {"RelOutPortB", "0, 1, 2"}, {"GetNumCards", ""}}));
        QCOMPARE(keldro::CallCount("GetNumCards"), std::size_t{2});
        // A function that was never called counts zero.
        QCOMPARE(keldro::CallCount("WDGPet"), std::size_t{0});

        keldro::ClearJournal();
        QVERIFY(keldro::Journal().empty());
        QCOMPARE(keldro::CallCount("GetNumCards"), std::size_t{0});

        GetNumCards();
        // Installing a bank starts the journal over as ClearJournal does: both the entry and its
        // count are gone.
        keldro::UseBank(keldro::sim::DefaultBank());
        QVERIFY(keldro::Journal().empty());
        QCOMPARE(keldro::CallCount("GetNumCards"), std::size_t{0});
    }

    // Only the most recent calls are kept; the counts stay exact.
    void bounded()
    {
        keldro::SetJournalCapacity(10);
        // 25 calls into 10 places: offsets 0 to 14 drop out and 15 to 24 stay, while the count
        // still says 25.
        for (uint32_t i = 0; i < 25; ++i) {
            RelInPortB(0, i);
        }
        const auto calls = keldro::Journal();
        QCOMPARE(calls.size(), std::size_t{10});
        QCOMPARE(calls.front().args, "0, 15");
        QCOMPARE(calls.back().args, "0, 24");
        QCOMPARE(keldro::CallCount("RelInPortB"), std::size_t{25});

        keldro::SetJournalCapacity(3); // shrinking drops the oldest at once
        QCOMPARE(keldro::Journal().front().args, "0, 22");

        // Grown again after the oldest were overwritten in place: still in
        // order, and full again it overwrites the oldest.
        keldro::SetJournalCapacity(5);
        // 22, 23 and 24 are held at the start. 25 and 26 fill the five places, then GetNumCards
        // and 28 to 31 overwrite all five, leaving GetNumCards as the oldest.
        for (uint32_t i = 25; i < 32; ++i) {
            if (i == 27) {
                GetNumCards();
            } else {
                RelInPortB(0, i);
            }
        }
        std::vector<std::string> kept;
        for (const auto &call : keldro::Journal()) {
            kept.push_back(call.function + "(" + call.args + ")");
        }
        QCOMPARE(kept, (std::vector<std::string>{"GetNumCards()", "RelInPortB(0, 28)",
                                                 "RelInPortB(0, 29)", "RelInPortB(0, 30)",
                                                 "RelInPortB(0, 31)"}));
        // 25 calls from the first loop and 6 of the 7 rounds of the second.
        QCOMPARE(keldro::CallCount("RelInPortB"), std::size_t{31});
        QCOMPARE(keldro::CallCount("GetNumCards"), std::size_t{1});
    }

    void boundedByDefault()
    {
        // Five calls more than the default capacity. bounded() leaves the capacity at 5, so this
        // also relies on the reset restoring the default.
        constexpr std::size_t kCalls = 100'005;
        for (std::size_t i = 0; i < kCalls; ++i) {
            GetNumCards();
        }
        QCOMPARE(keldro::Journal().size(), std::size_t{100'000});
        QCOMPARE(keldro::CallCount("GetNumCards"), kCalls);
    }

    // Calls from several threads at once: none lost, none torn.
    void concurrentCalls()
    {
        constexpr int kThreads = 4;
        constexpr uint32_t kRounds = 2000;
        std::vector<std::thread> threads;
        std::vector<int> intact(kThreads, 0);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &intact] {
                // Each thread has a word of its own on card 4, at offset 0, 4, 8 or 12, so a wrong
                // value read back can only come from calls getting mixed up.
                const auto offset = static_cast<uint32_t>(4 * t);
                bool ok = true;
                for (uint32_t i = 0; i < kRounds; ++i) {
                    // Up to 255 the product repeats one byte four times, 5 giving 0x05050505, so a
                    // half-written value would show. Larger products wrap as unsigned arithmetic
                    // does, alike on both sides.
                    RelOutPortL(4, offset, i * 0x01010101u);
                    ok = ok && RelInPortL(4, offset) == i * 0x01010101u;
                }
                // Each thread writes only its own element, and the vector is read after the joins,
                // so it needs no lock.
                intact[static_cast<std::size_t>(t)] = ok ? 1 : 0;
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        QCOMPARE(intact, std::vector<int>(kThreads, 1));
        QCOMPARE(keldro::CallCount("RelOutPortL"), std::size_t{kThreads * kRounds});
        // 2 * 4 * 2000 = 16,000 entries, below the default capacity, so nothing may have been
        // dropped.
        QCOMPARE(keldro::Journal().size(), std::size_t{2 * kThreads * kRounds});
    }
};

// Returns what qExec does: the number of failed tests, zero when all pass.
int keldrotest::RunJournalTests(int argc, char **argv)
{
    JournalTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "JournalTests.moc"
