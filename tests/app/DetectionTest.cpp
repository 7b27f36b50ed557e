// Interrupt detection through the window: the Detect and Abort buttons, the
// workers' hand-overs and end lines, and the close with workers running.
#include "IRQThreadUnit.h"
#include "KeldroError.h"
#include "ProgramRun.h"
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// These texts are compared character by character with the ends of the card logs, so a change of
// wording in the program must be made here too.
const QString GenericStart = QStringLiteral(
    "Detecting generic IRQs; generate IRQs to see this sample count them. Press \"Abort IRQ "
    "Detect\" to cancel when done.");
const QString CosStart = QStringLiteral(
    "Detecting COS IRQs; change the input data to see the COS data update. Press \"Abort IRQ "
    "Detect\" to cancel when done.");
const QString Aborting = QStringLiteral("Aborting IRQ detection...");
const QString NothingToAbort = QStringLiteral("No IRQ request to abort.");
const QString Aborted = QStringLiteral("IRQ request aborted.");
const QString Busy =
    QStringLiteral("Error: this card already has a pending IRQ request. IRQ request aborted.");
const QString DriverError =
    QStringLiteral("Some error occurred in the driver. IRQ request aborted.");

// Cards of the tests' bank.
constexpr int32_t Relay = 0;  // no special kind
// With two groups its record holds two samples and its label shows six bytes.
constexpr int32_t Cos2 = 1;   // change-of-state, two port groups
constexpr int32_t Relay2 = 2; // a second card of no special kind
// Must match the number of cards in MakeBank: the fixture's clean-up and the checks after a close
// run over this many indices.
constexpr int32_t CardCount = 3;

// Selects which Detect button a test presses and which start line it then expects in the log.
enum class Kind { Generic, Cos };

TCOSData Samples(std::initializer_list<TCOSSample> samples)
{
    return TCOSData(samples);
}

// Given both ends of both ranges, std::equal finds samples of different length unequal instead of
// reading past the shorter one. An empty record therefore differs from one holding zeros.
bool SameSamples(const TCOSData &a, const TCOSData &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const TCOSSample &x, const TCOSSample &y) {
                          return x.A == y.A && x.B == y.B && x.C == y.C;
                      });
}

// Polls without serving the window thread's events, so that a worker's
// hand-over stays queued meanwhile. False after 10 s.
template <typename Condition> bool HoldWindowThreadUntil(Condition condition)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > 10000)
            return false;
        // Sleeps without entering an event loop; serving events here would let the queued
        // hand-over run.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Serves the window thread's events until condition holds, without pause.
// QTRY_* sleeps 10 ms between its rounds of events, which would pace a
// stream of hand-overs (one per round) at 100 a second. False after 60 s.
template <typename Condition> bool ServeUntil(Condition condition)
{
    QElapsedTimer waited;
    waited.start();
    QEventLoop loop;
    QTimer check;
    // The check runs on the window thread between events, so it never sees a record halfway
    // through a hand-over.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition() || waited.elapsed() > 60000)
            loop.quit();
    });
    check.start(1);
    loop.exec();
    // Asked once more because the loop also ends on the time limit; the answer then tells success
    // from timeout.
    return condition();
}

// Counts the paints of one widget and remembers what a label showed then.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QLabel *label) : m_label(label) { label->installEventFilter(this); }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_label && event->type() == QEvent::Paint) {
            ++Paints;
            // A filter sees the event before the label does, so this is the text about to be
            // painted.
            Painted = m_label->text();
        }
        // False lets the event go on to the label; true would swallow the paint.
        return false;
    }
    int Paints = 0;
    QString Painted;

private:
    QLabel *m_label;
};

// Sees each hand-over of a worker reach the window thread, before it runs,
// and keeps what the card's record held at that moment.
class HandOverProbe : public QObject
{
public:
    // The worker object is a child of the application and so lives in the window thread, even
    // though its run happens elsewhere. That lets a filter created in the window thread see the
    // calls queued to it.
    HandOverProbe(QObject *worker, int32_t card) : m_card(card)
    {
        worker->installEventFilter(this);
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A call queued from another thread arrives as a MetaCall event. Copying the samples here,
        // before the event is delivered, captures the record as the previous hand-over left it.
        if (event->type() == QEvent::MetaCall)
            Before.push_back(CardData[static_cast<std::size_t>(m_card)].LastCOSData);
        return false;
    }
    std::vector<TCOSData> Before;

private:
    int32_t m_card;
};

// The window on the tests' bank. Ends every worker before the next test
// replaces the bank, which must not happen while a wait is blocked.
class DetectionFixture : public WindowFixture
{
public:
    explicit DetectionFixture(const keldro::BankSetup &bank = MakeBank()) : WindowFixture(bank) {}
    // The order matters: storms and refused aborts are switched off first, so that the aborts sent
    // by the window's close can take effect, and only then are the workers waited for. All this
    // runs before the base class takes the window down.
    ~DetectionFixture()
    {
        for (int32_t card = 0; card < CardCount; ++card) {
            // A test may bring a bank with fewer cards than CardCount; the results are ignored, so
            // indices beyond its end do no harm here.
            keldro::sim::SetStorm(card, false);
            keldro::sim::SetAbortRefused(card, false);
        }
        Form->close();
        EndIRQThreads(std::chrono::seconds(10));
    }
    DetectionFixture(const DetectionFixture &) = delete;
    DetectionFixture &operator=(const DetectionFixture &) = delete;

    static keldro::BankSetup MakeBank()
    {
        keldro::BankSetup bank;
        // The positions in this list are the card indices, so the order has to agree with Relay,
        // Cos2 and Relay2.
        bank.cards = {Card("Relay", 0x1B40, 0x300), Card("Input", 0x4A20, 0x320),
                      Card("Relay 2", 0x1B40, 0x340)};
        return bank;
    }

    // click() calls directly connected handlers before it returns. Tests can therefore check the
    // start line or "nothing to abort" straight after a press, while anything a worker reports
    // needs a QTRY.
    void Press(const char *button) const { Control<QAbstractButton>(button)->click(); }
    // Chooses the card and presses its Detect button.
    void Detect(int32_t card, Kind kind) const
    {
        // The buttons act on the selected card, so the choice comes first. The card stays selected
        // afterwards, which decides where a later Abort goes.
        Choose(card);
        Press(kind == Kind::Generic ? "GenIRQButton" : "COSIRQButton");
    }
    static const TCardData &Record(int32_t card)
    {
        return CardData[static_cast<std::size_t>(card)];
    }
    // The text that lines appended last leave at the end of a log.
    static QString Joined(const QStringList &lines)
    {
        // Every line ends in two line breaks: for the single line "ab" the result is "ab\r\n\r\n",
        // six characters, and LogEnd then takes the last six of the log.
        QString text;
        for (const QString &line : lines)
            text += line + QStringLiteral("\r\n\r\n");
        return text;
    }
    // As much of the log's end as those lines would take. (A change-of-state
    // card's first line follows the note of its introduction on one line.)
    static QString LogEnd(int32_t card, const QStringList &lines)
    {
        // Comparing this with Joined(lines) proves both the order of the lines and that nothing
        // was logged between them. A log shorter than that comes back whole and fails the
        // comparison.
        return Record(card).Log.right(Joined(lines).size());
    }
    // Looks at the last line only; what came before it is left to LogEnd.
    static bool Ends(int32_t card, const QString &line)
    {
        return Record(card).Log.endsWith(line + QStringLiteral("\r\n\r\n"));
    }
    // Workers the application still owns: running or not yet reclaimed.
    static qsizetype Workers() { return qApp->findChildren<TIRQThread *>().size(); }
};

} // namespace

// Lets Kind be stored in the columns of the data tables and read back by QFETCH. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Kind)

class DetectionTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row. Without it, closing a shown window as the last one
    // would ask the application to quit while later tests still need its event loop.
    void init() { QGuiApplication::setQuitOnLastWindowClosed(false); }

    void genericDetectionCounts_data()
    {
        QTest::addColumn<uint32_t>("interrupts");
        QTest::addColumn<bool>("oneAtATime");
        QTest::newRow("three, one at a time") << 3u << true;
        QTest::newRow("one") << 1u << false;
        QTest::newRow("500 latched at once") << 500u << false;
    }
    void genericDetectionCounts()
    {
        QFETCH(uint32_t, interrupts);
        QFETCH(bool, oneAtATime);
        DetectionFixture w;
        w.Detect(Relay, Kind::Generic);
        QVERIFY(w.Ends(Relay, GenericStart));
        // The worker starts on its own thread, so the wait becomes pending some time after the
        // press.
        QTRY_VERIFY(keldro::WaitPending(Relay));

        if (oneAtATime) {
            for (uint32_t i = 1; i <= interrupts; ++i) {
                // The refresh empties the temperature label: a full refresh ran.
                w.Control<QLabel>("TempLabel")->setText(QStringLiteral("25.0"));
                // Raising the next interrupt only after the label showed the previous one makes
                // every intermediate count visible: 1, 2, then 3.
                QVERIFY(keldro::sim::RaiseInterrupts(Relay, 1));
                QTRY_COMPARE(w.Label("GenIRQLabel"), QStringLiteral("%1 IRQ(s) detected").arg(i));
                QCOMPARE(w.Label("TempLabel"), QString());
            }
        } else {
            QVERIFY(keldro::sim::RaiseInterrupts(Relay, interrupts));
            // Each interrupt is handed over separately. At one per 10 ms round of QTRY, 500 of
            // them would need about 5 s, which is that macro's default time limit.
            QVERIFY(ServeUntil([&] { return w.Record(Relay).IRQCount == interrupts; }));
            // No retry is needed: the condition was checked between events, so the hand-over that
            // reached the count has also finished its refresh.
            QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("%1 IRQ(s) detected").arg(interrupts));
        }
        // Generic detection must leave the change-of-state samples alone, and this card has none.
        QVERIFY(w.Record(Relay).LastCOSData.empty());

        // The driver aborts only a pending wait: the worker must be back in it.
        QTRY_VERIFY(keldro::WaitPending(Relay));
        w.Press("AbortButton");
        // The end line comes from the worker after its wait was aborted, so events must be served
        // until it arrives.
        QTRY_VERIFY(w.Ends(Relay, Aborted));
        const QStringList lines{GenericStart, Aborting, Aborted};
        QCOMPARE(w.LogEnd(Relay, lines), w.Joined(lines));
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(w.Record(Relay).Log));
        // Exact: every delivered interrupt counted once, none left behind.
        QCOMPARE(w.Record(Relay).IRQCount, interrupts);
        QCOMPARE(keldro::DeliveredInterrupts(Relay), uint64_t{interrupts});
        // Together with the count of delivered interrupts this shows that the line holds nothing
        // back which a later detection would pick up.
        QCOMPARE(keldro::sim::LatchedInterrupts(Relay), uint64_t{0});
        QTRY_COMPARE(w.Workers(), qsizetype{0}); // the finished worker is reclaimed
    }

    void interruptsBeforeTheWaitAreLatched()
    {
        DetectionFixture w;
        // The line keeps these four until a wait asks for them; the worker's first four waits then
        // end at once, and the two raised later bring the count to 6.
        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 4)); // no wait pending yet
        w.Detect(Relay, Kind::Generic);
        QTRY_COMPARE(w.Record(Relay).IRQCount, 4u);
        QTRY_VERIFY(keldro::WaitPending(Relay));
        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 2));
        QTRY_COMPARE(w.Record(Relay).IRQCount, 6u);
    }

    // The count belongs to the card's record, not to the worker: a new worker adds its 3 to the 2
    // left by the aborted one and the label shows 5.
    void secondDetectionGoesOnCounting()
    {
        DetectionFixture w;
        w.Detect(Relay, Kind::Generic);
        QTRY_VERIFY(keldro::WaitPending(Relay));
        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 2));
        QTRY_COMPARE(w.Record(Relay).IRQCount, 2u);
        QTRY_VERIFY(keldro::WaitPending(Relay));
        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(Relay, Aborted));

        // The card is still selected, so the button alone starts the second worker.
        w.Press("GenIRQButton");
        QTRY_VERIFY(keldro::WaitPending(Relay));
        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 3));
        QTRY_COMPARE(w.Label("GenIRQLabel"), QStringLiteral("5 IRQ(s) detected"));
    }

    void countWrapsAround()
    {
        DetectionFixture w;
        // The highest value of a 32-bit count, set directly in the record; one more interrupt
        // takes it to 0.
        CardData[Relay].IRQCount = 4294967295u;
        w.Detect(Relay, Kind::Generic);
        QTRY_VERIFY(keldro::WaitPending(Relay));
        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 1));
        QTRY_COMPARE(w.Record(Relay).IRQCount, 0u);
        QTRY_VERIFY(keldro::WaitPending(Relay)); // the hand-over ran; the worker waits again
        // A count of 0 shows as an empty label, so the wrapped count looks like a card that has
        // had no interrupts.
        QCOMPARE(w.Label("GenIRQLabel"), QString());
    }

    void cosDetectionShowsSamples()
    {
        DetectionFixture w;
        w.Detect(Cos2, Kind::Cos);
        QVERIFY(w.Ends(Cos2, CosStart));
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        // Each group adds two spaces and its three bytes in hex, so two untouched groups give six
        // zero bytes.
        QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  00 00 00  00 00 00"));

        // A marker: the refresh that follows the hand-over empties this label, which shows that
        // more than the sample label was updated.
        w.Control<QLabel>("StatusLabel")->setText(QStringLiteral("00"));
        QVERIFY(keldro::sim::SetCosInputs(Cos2, 0, 0x12, 0x00, 0xFF));
        QTRY_COMPARE(w.Label("COSDataLabel"), QStringLiteral("  12 00 FF  00 00 00"));
        QCOMPARE(w.Label("StatusLabel"), QString()); // a full refresh
        QVERIFY(keldro::sim::SetCosInputs(Cos2, 1, 0x01, 0x02, 0x0A));
        // Group 0 keeps its earlier bytes, since a change in group 1 hands over the current state
        // of both groups.
        QTRY_COMPARE(w.Label("COSDataLabel"), QStringLiteral("  12 00 FF  01 02 0A"));
        QVERIFY(SameSamples(w.Record(Cos2).LastCOSData,
                            Samples({{0x12, 0x00, 0xFF}, {0x01, 0x02, 0x0A}})));
        QCOMPARE(w.Record(Cos2).IRQCount, 0u); // samples are not counted

        // The label shows the hand-over's samples before the worker is back in
        // its wait, and the driver aborts only a pending wait.
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(Cos2, Aborted));
        const QStringList lines{CosStart, Aborting, Aborted};
        QCOMPARE(w.LogEnd(Cos2, lines), w.Joined(lines));
        // Two input changes, two interrupts; starting and aborting the detection adds none.
        QCOMPARE(keldro::DeliveredInterrupts(Cos2), uint64_t{2});
    }

    // Change-of-state detection on a card of each group count the library
    // offers: every interrupt hands over all groups, and the label shows them.
    void cosDetectionForEveryGroupCount_data()
    {
        QTest::addColumn<uint32_t>("deviceId");
        QTest::addColumn<int>("groups");
        const std::vector<keldro::sim::KnownDevice> known = keldro::sim::KnownDevices();
        for (int groups = 1; groups <= 5; ++groups) {
            // Takes the first known device with this many groups. If there is none the row gets
            // device 0, which the test reports as a failure instead of silently leaving the group
            // count out.
            const auto device =
                std::ranges::find(known, groups, &keldro::sim::KnownDevice::cosGroups);
            QTest::addRow("%d", groups)
                << (device != known.end() ? device->deviceId : 0u) << groups;
        }
    }
    void cosDetectionForEveryGroupCount()
    {
        QFETCH(uint32_t, deviceId);
        QFETCH(int, groups);
        QVERIFY2(deviceId != 0, "the library has no card of this group count");
        keldro::BankSetup bank;
        bank.cards = {Card("Input", deviceId, 0x300)};
        DetectionFixture w(bank);
        w.Detect(0, Kind::Cos);
        QTRY_VERIFY(keldro::WaitPending(0));

        // Starts at zero for all groups and is filled one group per round, as the card's inputs
        // are.
        TCOSData expected(static_cast<std::size_t>(groups));
        for (int group = 0; group < groups; ++group) {
            // Every byte differs by port and by group, for example A2 B2 C2 for group 2, so
            // swapped ports or groups would show.
            const TCOSSample sample{static_cast<uint8_t>(0xA0 + group),
                                    static_cast<uint8_t>(0xB0 + group),
                                    static_cast<uint8_t>(0xC0 + group)};
            QVERIFY(keldro::sim::SetCosInputs(0, static_cast<uint32_t>(group), sample.A, sample.B,
                                              sample.C));
            expected[static_cast<std::size_t>(group)] = sample;
            // Built from all groups, including those not driven yet: with two groups the first
            // round expects "  A0 B0 C0  00 00 00".
            QString label;
            for (const TCOSSample &shown : expected)
                label += QString::asprintf("  %02X %02X %02X", shown.A, shown.B, shown.C);
            QTRY_COMPARE(w.Label("COSDataLabel"), label);
            QVERIFY(SameSamples(w.Record(0).LastCOSData, expected));
            // Each change is made with the worker back in its wait, and after the last round the
            // abort below finds a pending wait.
            QTRY_VERIFY(keldro::WaitPending(0));
        }
        // Group numbers start at 0, so the group count itself is the first one refused. It must
        // raise no interrupt either, which the delivered count at the end confirms.
        QVERIFY(!keldro::sim::SetCosInputs(0, static_cast<uint32_t>(groups), 0, 0, 0));
        QCOMPARE(w.Record(0).IRQCount, 0u);

        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(0, Aborted));
        const QStringList lines{CosStart, Aborting, Aborted};
        QCOMPARE(w.LogEnd(0, lines), w.Joined(lines));
        QCOMPARE(keldro::DeliveredInterrupts(0), uint64_t(groups));
    }

    // When a hand-over reaches the window thread, the driver has already
    // written the interrupt's bytes into the worker's buffer: the record must
    // still hold the previous samples then, and take the new ones only from
    // the hand-over.
    void cosSamplesAreCopied()
    {
        DetectionFixture w;
        w.Detect(Cos2, Kind::Cos);
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        const QList<TIRQThread *> workers = qApp->findChildren<TIRQThread *>();
        // With a single worker, first() below is certain to be the one serving this detection.
        QCOMPARE(workers.size(), qsizetype{1});
        // Installed while the worker is blocked in its first wait, so no hand-over can have gone
        // by unseen.
        HandOverProbe probe(workers.first(), Cos2);

        QVERIFY(keldro::sim::SetCosInputs(Cos2, 0, 0x11, 0x22, 0x33));
        QTRY_VERIFY(
            SameSamples(w.Record(Cos2).LastCOSData, Samples({{0x11, 0x22, 0x33}, {0, 0, 0}})));
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        QVERIFY(keldro::sim::SetCosInputs(Cos2, 1, 0x44, 0x55, 0x66));
        QTRY_VERIFY(SameSamples(w.Record(Cos2).LastCOSData,
                                Samples({{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}})));

        // One queued call for each of the two interrupts; an extra event would shift the snapshots
        // compared below.
        QCOMPARE(probe.Before.size(), std::size_t{2});
        QVERIFY(SameSamples(probe.Before[0], Samples({{0, 0, 0}, {0, 0, 0}})));
        // The second snapshot still has zeros in group 1 although 44 55 66 had already been
        // delivered to the worker: the record shares no storage with the worker's buffer.
        QVERIFY(SameSamples(probe.Before[1], Samples({{0x11, 0x22, 0x33}, {0, 0, 0}})));
    }

    void unselectedCardUpdatedWithoutRefresh_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("generic") << Kind::Generic;
        QTest::newRow("change of state") << Kind::Cos;
    }
    void unselectedCardUpdatedWithoutRefresh()
    {
        QFETCH(Kind, kind);
        // Relay is the card shown during the test, so the generic row needs the other plain card.
        const int32_t card = kind == Kind::Generic ? Relay2 : Cos2;
        DetectionFixture w;
        w.Detect(card, kind);
        QTRY_VERIFY(keldro::WaitPending(card));
        w.Choose(Relay);
        // Taken after the switch to Relay, so it is that card's log, which the other card's
        // hand-overs must not disturb.
        const QString shownLog = w.Memo()->toPlainText();
        w.Control<QLabel>("TempLabel")->setText(QStringLiteral("25.0")); // gone at a refresh

        if (kind == Kind::Generic)
            QVERIFY(keldro::sim::RaiseInterrupts(card, 2));
        else
            QVERIFY(keldro::sim::SetCosInputs(card, 1, 0xAB, 0xCD, 0xEF));
        if (kind == Kind::Generic)
            QTRY_COMPARE(w.Record(card).IRQCount, 2u);
        else
            QTRY_VERIFY(
                SameSamples(w.Record(card).LastCOSData, Samples({{0, 0, 0}, {0xAB, 0xCD, 0xEF}})));
        // Once the worker waits again its hand-over is over. Without this the checks that nothing
        // changed could pass merely by coming too early.
        QTRY_VERIFY(keldro::WaitPending(card));
        QCOMPARE(w.Label("TempLabel"), QStringLiteral("25.0"));
        QCOMPARE(w.Label("GenIRQLabel"), QString());
        QCOMPARE(w.Memo()->toPlainText(), shownLog);

        // Choosing the card shows what its record gathered while another card was on display.
        w.Choose(card);
        if (kind == Kind::Generic)
            QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("2 IRQ(s) detected"));
        else
            QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  00 00 00  AB CD EF"));
    }

    void twoDetectionsOnOneCard_data()
    {
        QTest::addColumn<Kind>("first");
        QTest::addColumn<Kind>("second");
        QTest::newRow("generic twice") << Kind::Generic << Kind::Generic;
        QTest::newRow("change of state twice") << Kind::Cos << Kind::Cos;
        QTest::newRow("generic, then change of state") << Kind::Generic << Kind::Cos;
        QTest::newRow("change of state, then generic") << Kind::Cos << Kind::Generic;
    }
    void twoDetectionsOnOneCard()
    {
        QFETCH(Kind, first);
        QFETCH(Kind, second);
        DetectionFixture w;
        w.Detect(Cos2, first);
        // The first worker must already be waiting, or either of the two could be the one refused
        // as busy.
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        w.Detect(Cos2, second);
        // The refused worker reports its end from its own thread, after its start line was logged.
        QTRY_VERIFY(w.Ends(Cos2, Busy));
        const QString firstStart = first == Kind::Generic ? GenericStart : CosStart;
        const QString secondStart = second == Kind::Generic ? GenericStart : CosStart;
        const QStringList refused{firstStart, secondStart, Busy};
        QCOMPARE(w.LogEnd(Cos2, refused), w.Joined(refused));

        // The first worker goes on undisturbed.
        QVERIFY(keldro::WaitPending(Cos2));
        // An input change raises an interrupt that ends a wait of either kind: a generic worker
        // counts it as 1 and leaves the samples at zero, a change-of-state worker stores 5A A5 0F
        // and leaves the count at 0.
        QVERIFY(keldro::sim::SetCosInputs(Cos2, 0, 0x5A, 0xA5, 0x0F));
        if (first == Kind::Generic) {
            QTRY_COMPARE(w.Label("GenIRQLabel"), QStringLiteral("1 IRQ(s) detected"));
            QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  00 00 00  00 00 00"));
        } else {
            QTRY_COMPARE(w.Label("COSDataLabel"), QStringLiteral("  5A A5 0F  00 00 00"));
            QCOMPARE(w.Label("GenIRQLabel"), QString());
        }
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(Cos2, Aborted));
        // One abort yields one end line, although two detections were started: the second had
        // ended earlier with its busy line.
        const QStringList lines{firstStart, secondStart, Busy, Aborting, Aborted};
        QCOMPARE(w.LogEnd(Cos2, lines), w.Joined(lines));
    }

    void twoCardsAtOnce()
    {
        DetectionFixture w;
        w.Detect(Cos2, Kind::Cos);
        // Started last, so Relay is the selected card: the count label below and the first abort
        // belong to it.
        w.Detect(Relay, Kind::Generic);
        QTRY_VERIFY(keldro::WaitPending(Cos2) && keldro::WaitPending(Relay));

        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 3));
        QVERIFY(keldro::sim::SetCosInputs(Cos2, 0, 0x01, 0x02, 0x03));
        QTRY_COMPARE(w.Label("GenIRQLabel"), QStringLiteral("3 IRQ(s) detected"));
        QTRY_VERIFY(
            SameSamples(w.Record(Cos2).LastCOSData, Samples({{0x01, 0x02, 0x03}, {0, 0, 0}})));
        QCOMPARE(w.Record(Cos2).IRQCount, 0u);
        QVERIFY(w.Record(Relay).LastCOSData.empty());

        // Abort reaches only the selected card's request.
        QTRY_VERIFY(keldro::WaitPending(Cos2) && keldro::WaitPending(Relay));
        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(Relay, Aborted));
        const QStringList lines{GenericStart, Aborting, Aborted};
        QCOMPARE(w.LogEnd(Relay, lines), w.Joined(lines));
        // The other card's log still ends with its start line and its wait goes on, so the abort
        // did not spread.
        QVERIFY(w.Ends(Cos2, CosStart));
        QVERIFY(keldro::WaitPending(Cos2));

        QVERIFY(keldro::sim::SetCosInputs(Cos2, 1, 0x04, 0x05, 0x06));
        QTRY_VERIFY(SameSamples(w.Record(Cos2).LastCOSData,
                                Samples({{0x01, 0x02, 0x03}, {0x04, 0x05, 0x06}})));
        QTRY_VERIFY(keldro::WaitPending(Cos2));
        w.Choose(Cos2);
        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(Cos2, Aborted));
        QCOMPARE(w.Record(Relay).IRQCount, 3u);
        QCOMPARE(keldro::DeliveredInterrupts(Relay), uint64_t{3});
    }

    void abortWithNothingPending()
    {
        DetectionFixture w;
        w.Choose(Relay2);
        const QString before = w.Record(Relay2).Log;
        // Emptied after the window and the choice of card made their own driver calls, so that the
        // journal holds just what the button causes.
        keldro::ClearJournal();
        w.Press("AbortButton");
        QCOMPARE(w.Record(Relay2).Log, before + NothingToAbort + QStringLiteral("\r\n\r\n"));
        // A single call with the index of Relay2; the program asks the driver instead of deciding
        // by itself that nothing is pending.
        QCOMPARE(keldro::Journal(), (std::vector<keldro::Call>{{"AbortRequest", "2"}}));
        QCOMPARE(w.Workers(), qsizetype{0});
    }

    // An abort while the worker's hand-over waits for the window thread finds
    // no wait pending; the hand-over then runs and the worker waits again.
    void abortDuringHandOverFindsNothing()
    {
        DetectionFixture w;
        w.Detect(Relay, Kind::Generic);
        QTRY_VERIFY(keldro::WaitPending(Relay));
        QVERIFY(keldro::sim::RaiseInterrupts(Relay, 1));
        // Delivered means that the worker has left its wait. As no events are served here, its
        // hand-over cannot run yet and the press below falls exactly in between.
        QVERIFY(HoldWindowThreadUntil([] { return keldro::DeliveredInterrupts(Relay) == 1; }));
        w.Press("AbortButton");
        QVERIFY(w.Ends(Relay, NothingToAbort));
        // Still 0, which proves that the hand-over had not run when the abort was answered.
        QCOMPARE(w.Record(Relay).IRQCount, 0u);

        // Serving events again lets the queued hand-over through, so the failed abort costs no
        // interrupt.
        QTRY_COMPARE(w.Record(Relay).IRQCount, 1u);
        QTRY_VERIFY(keldro::WaitPending(Relay));
        const QStringList lines{GenericStart, NothingToAbort};
        QCOMPARE(w.LogEnd(Relay, lines), w.Joined(lines));
    }

    // Only the aborted and busy codes have a line of their own; 0 and any other code, here EIO and
    // ENODEV, share the driver error line. Each code is tried on the first wait and on a later
    // one.
    void endLineByErrorCode_data()
    {
        QTest::addColumn<uint32_t>("error");
        QTest::addColumn<uint32_t>("interruptsFirst");
        QTest::addColumn<QString>("line");
        QTest::newRow("aborted, first wait") << keldro::ErrorAborted << 0u << Aborted;
        QTest::newRow("busy, first wait") << keldro::ErrorBusy << 0u << Busy;
        QTest::newRow("no code, first wait") << 0u << 0u << DriverError;
        QTest::newRow("other code, first wait") << uint32_t{EIO} << 0u << DriverError;
        QTest::newRow("aborted, after interrupts") << keldro::ErrorAborted << 2u << Aborted;
        QTest::newRow("busy, after interrupts") << keldro::ErrorBusy << 2u << Busy;
        QTest::newRow("no code, after interrupts") << 0u << 2u << DriverError;
        QTest::newRow("other code, after interrupts") << uint32_t{ENODEV} << 2u << DriverError;
    }
    void endLineByErrorCode()
    {
        QFETCH(uint32_t, error);
        QFETCH(uint32_t, interruptsFirst);
        QFETCH(QString, line);
        // Both kinds run within one data row, each with a fresh window and bank, so the log and
        // counts start anew.
        for (const Kind kind : {Kind::Generic, Kind::Cos}) {
            DetectionFixture w;
            if (interruptsFirst == 0) {
                QVERIFY(keldro::sim::InjectWaitFault(Cos2, error)); // fails the first wait
            } else {
                w.Detect(Cos2, kind);
                QTRY_VERIFY(keldro::WaitPending(Cos2));
                // The changes alternate between the groups and so each differs from the zeros
                // before it: 10 00 30 in group 0, then 10 01 30 in group 1.
                for (uint32_t i = 0; i < interruptsFirst; ++i)
                    QVERIFY(keldro::sim::SetCosInputs(Cos2, i % 2, 0x10, static_cast<uint8_t>(i),
                                                      0x30));
                QTRY_COMPARE(keldro::DeliveredInterrupts(Cos2), uint64_t{interruptsFirst});
                // Makes sure that the fault meets a blocked wait, the case these rows are for, and
                // that the last hand-over is in the record before it is copied below.
                QTRY_VERIFY(keldro::WaitPending(Cos2));
                QVERIFY(keldro::sim::InjectWaitFault(Cos2, error)); // fails the pending wait
            }
            const TCOSData samples = w.Record(Cos2).LastCOSData;
            // In the first-wait rows the fault is already set up and the samples copied, so the
            // detection starts only now and fails at once.
            if (interruptsFirst == 0)
                w.Detect(Cos2, kind);
            QTRY_VERIFY(w.Ends(Cos2, line));
            const QStringList lines{kind == Kind::Generic ? GenericStart : CosStart, line};
            QCOMPARE(w.LogEnd(Cos2, lines), w.Joined(lines));
            QTRY_COMPARE(w.Workers(), qsizetype{0});
            // What was counted or sampled stays as the last hand-over left it.
            QCOMPARE(w.Record(Cos2).IRQCount, kind == Kind::Generic ? interruptsFirst : 0u);
            QVERIFY(SameSamples(w.Record(Cos2).LastCOSData, samples));
        }
    }

    void closeWithRunningWorkers()
    {
        DetectionFixture w;
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        w.Detect(Relay, Kind::Generic);
        w.Detect(Cos2, Kind::Cos);
        // Switched on before the detection, so this worker is kept busy with hand-overs while the
        // other two stay blocked.
        QVERIFY(keldro::sim::SetStorm(Relay2, true));
        w.Detect(Relay2, Kind::Generic);
        QTRY_VERIFY(keldro::WaitPending(Relay) && keldro::WaitPending(Cos2));
        QTRY_VERIFY(w.Record(Relay2).IRQCount > 100);

        // No events are served between this copy and the close, so a hand-over cannot slip in and
        // make the two differ.
        std::vector<TCardData> atClose = CardData;
        keldro::ClearJournal();
        w.Form->close();
        // The storm's worker may be calling the driver meanwhile.
        std::vector<keldro::Call> sweep = keldro::Journal();
        std::erase_if(sweep,
                      [](const keldro::Call &call) { return call.function == "WaitForIRQ"; });
        // The close asks for the number of cards and then sends one abort per card in index order,
        // whether or not its wait is pending at that moment.
        QCOMPARE(sweep, (std::vector<keldro::Call>{{"GetNumCards", ""},
                                                   {"AbortRequest", "0"},
                                                   {"AbortRequest", "1"},
                                                   {"AbortRequest", "2"}}));

        // Allows up to 10 s for the workers to finish; serving their remaining events must not
        // bring a late hand-over into the records compared below.
        EndIRQThreads(std::chrono::seconds(10));
        QCOMPARE(w.Workers(), qsizetype{0});
        // No hand-over ran once the window had closed.
        for (int32_t card = 0; card < CardCount; ++card) {
            QCOMPARE(w.Record(card).IRQCount, atClose[static_cast<std::size_t>(card)].IRQCount);
            QCOMPARE(w.Record(card).Log, atClose[static_cast<std::size_t>(card)].Log);
            QVERIFY(SameSamples(w.Record(card).LastCOSData,
                                atClose[static_cast<std::size_t>(card)].LastCOSData));
        }
        QVERIFY(!keldro::WaitPending(Relay));
        QVERIFY(!keldro::WaitPending(Cos2));
    }

    // The refresh sets the controls' texts at every interrupt, but the window
    // is painted at display rate, and once more after the storm.
    void stormPaintsAtDisplayRate()
    {
        DetectionFixture w;
        // A hidden window gets no paint events, so it has to be on screen before the count means
        // anything.
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        w.Choose(Relay);
        // Created after the window was exposed, and declared after the fixture so that it goes
        // before the label it watches.
        PaintCounter counter(w.Control<QLabel>("GenIRQLabel"));
        QVERIFY(keldro::sim::SetStorm(Relay, true));
        // Started before the press so that the measured time covers every paint counted.
        QElapsedTimer storm;
        storm.start();
        w.Press("GenIRQButton");
        QVERIFY(ServeUntil([&] { return w.Record(Relay).IRQCount >= 1000; }));
        QVERIFY(keldro::sim::SetStorm(Relay, false));
        const qint64 elapsed = storm.elapsed();
        const uint32_t counted = w.Record(Relay).IRQCount;
        // Read before events are served again, so paints after the storm do not count. If the
        // storm took 400 ms, the bound below is 400 / 16 + 2 = 27 paints for at least 1000
        // interrupts.
        const int paints = counter.Paints;
        // One paint per 16 ms interval at most, plus the first one.
        QVERIFY2(paints <= elapsed / 16 + 2, qPrintable(QStringLiteral("%1 paints in %2 ms for %3 "
                                                                       "interrupts")
                                                            .arg(paints)
                                                            .arg(elapsed)
                                                            .arg(counted)));

        QTRY_VERIFY(keldro::WaitPending(Relay));
        w.Press("AbortButton");
        QTRY_VERIFY(w.Ends(Relay, Aborted));
        // Skipping paints must not mean skipping interrupts: each one delivered is still counted.
        QCOMPARE(uint64_t{w.Record(Relay).IRQCount}, keldro::DeliveredInterrupts(Relay));
        // The last paint has to show the final count, or the window would be left with an outdated
        // number after the storm.
        QTRY_COMPARE(counter.Painted, w.Label("GenIRQLabel"));
    }
};

// Supplies main with the application object and runs the test slots. The moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(DetectionTest)
#include "DetectionTest.moc"
