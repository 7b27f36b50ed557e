// The control socket as a client meets it: its place and permissions, the
// requests and their effects on the cards, and every way a request can be
// wrong. Runs in the test process, whose library serves the socket.
#include "SocketClient.h"
#include "SocketTests.h"
#include "support/FakeSystem.h"

#include <KELDRO.h>
#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <keldro/sim/Control.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using sockettest::Exchange;
using sockettest::RawClient;

namespace {

// The card constants are positions in the default bank that init installs. The request strings
// spell the same numbers as literals ("RAISE 4 1000" and kGeneric mean one card), so a reordered
// default bank means changing both.
constexpr int32_t kCos2 = 1; // 2 groups
constexpr int32_t kWatchdog = 3;
constexpr int32_t kGeneric = 4;

QByteArray Bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

// What a refused request must leave alone.
struct BankState
{
    std::vector<uint64_t> latched;
    std::vector<double> rates;
    std::vector<uint8_t> cosInputs;
    uint32_t watchdogStatus = 0;
    double temperature = 0.0;
    // Equality is member by member. A NaN temperature would make a state differ from itself, so
    // comparing relies on the watchdog having its sensor fitted, as in the default bank.
    bool operator==(const BankState &) const = default;
};

// Takes the state by direct library calls rather than through the socket, so it does not depend on
// the code under test for its answers. The five cards in the loop are those of the default bank; a
// test that installs another bank cannot use it as it stands.
BankState Observe()
{
    BankState state;
    for (int32_t card = 0; card < 5; ++card) {
        state.latched.push_back(keldro::sim::LatchedInterrupts(card));
        state.rates.push_back(keldro::sim::InterruptRate(card));
    }
    // Group g's ports A, B and C stand at offsets 4g to 4g+2, so the two groups occupy 0 to 2 and
    // 4 to 6. Offset 3 is left out because it is not one of these input ports.
    for (uint32_t offset : {0u, 1u, 2u, 4u, 5u, 6u}) {
        state.cosInputs.push_back(static_cast<uint8_t>(RelInPortB(kCos2, offset)));
    }
    state.watchdogStatus = WDGReadStatus(kWatchdog);
    state.temperature = WDGReadTemp(kWatchdog);
    return state;
}

// Set in a forked child only: the child's exit would report the parent's
// allocations (Qt's, glib's) as leaks under LeakSanitizer.
volatile bool forkedChild = false;

} // namespace

// LeakSanitizer asks the program whether to check at exit.
extern "C" int __lsan_is_turned_off()
{
    // A non-zero answer skips the leak check. The parent never sets the flag, so its own leaks are
    // still reported. The C linkage gives the function the exact name the sanitizer looks up.
    return forkedChild ? 1 : 0;
}

// Sends requests to the library in this same process and then checks their effects by calling the
// library directly, or sets a state directly and checks how the socket reports it. Qt Test runs
// the private slots one after another, and a slot whose name ends in _data supplies the rows for
// the slot named before the suffix.
class ProtocolTests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init before every test function and before each data row. The exact counts
    // expected below, such as 1000 latched or 3 of 3 calls, depend on starting from a fresh bank.
    void init()
    {
        // Large enough for longJournalArrivesWhole, which makes exactly this many calls and
        // expects all of them back. Lower one and the other must follow.
        keldro::SetJournalCapacity(100'000);
        keldro::UseBank(keldro::sim::DefaultBank());
    }

    void placeIsPrivate()
    {
        const std::string path = sockettest::OwnSocketPath();
        QVERIFY(path.ends_with("/keldro-sim/" + std::to_string(getpid()) + ".sock"));
        // The struct keyword is needed because the function stat hides the type of the same name;
        // the empty braces zero the fields.
        struct stat socketStatus
        {
        };
        // lstat does not follow a symbolic link, so a link to a socket elsewhere would fail the
        // type check that follows.
        QCOMPARE(lstat(path.c_str(), &socketStatus), 0);
        QVERIFY(S_ISSOCK(socketStatus.st_mode));
        QCOMPARE(socketStatus.st_mode & 0777, 0600u);
        struct stat directoryStatus
        {
        };
        // Cutting the path at its last slash leaves the folder holding the socket. Mode 0700 keeps
        // other users from reaching anything inside, whatever the socket's own mode is.
        QCOMPARE(lstat(path.substr(0, path.rfind('/')).c_str(), &directoryStatus), 0);
        QCOMPARE(directoryStatus.st_mode & 0777, 0700u);
        QCOMPARE(directoryStatus.st_uid, geteuid());
    }

    void hello()
    {
        const std::string answer = Exchange("HELLO\n");
        QCOMPARE(Bytes(answer), Bytes("OK keldro-sim 1 " + std::to_string(getpid()) + " " +
                                      program_invocation_short_name + "\n"));
    }

    void cardsShowKindsAndState()
    {
        // Gives two cards a state that differs from the initial one, so the listing must show
        // current values and not just zeros.
        keldro::sim::RaiseInterrupts(kGeneric, 7);
        keldro::sim::SetCosInputs(kCos2, 1, 0xAB, 0xCD, 0xEF);
        const QByteArray answer = Bytes(Exchange("CARDS\n"));
        const QList<QByteArray> lines = answer.split('\n');
        QCOMPARE(lines.size(), 7); // five cards, OK, and the empty rest
        QCOMPARE(lines[0],
                 QByteArray("- 0\tcos\t4A10\t2C0\tSim COS Input, 1 group\t"
                            "interrupts latched 0, delivered 0, no wait; inputs 00 00 00"));
        // Three port bytes changed in one call, yet one interrupt is latched: a call counts as a
        // single change of state.
        QCOMPARE(lines[1], QByteArray("- 1\tcos\t4A20\t300\tSim COS Input, 2 groups\t"
                                      "interrupts latched 1, delivered 0, no wait; "
                                      "inputs 00 00 00 | AB CD EF"));
        QVERIFY2(lines[3].startsWith("- 3\twatchdog\t3F80\t2A0\tSim Watchdog Timer\t"), lines[3]);
        QVERIFY2(lines[3].contains("; status 40 stopped; temperature 38.5 C"), lines[3]);
        QCOMPARE(lines[4], QByteArray("- 4\tgeneric\t1B40\t380\tSim Relay Output\t"
                                      "interrupts latched 7, delivered 0, no wait"));
        QCOMPARE(lines[5], QByteArray("OK 5 cards"));
    }

    void cardsKeepOddNamesOnOneLine()
    {
        keldro::BankSetup bank;
        // A line feed or tab inside a name would break the answer's framing, where a line is a
        // card and tabs part its fields. Both come back as '?', while the plain space in "and tab"
        // stays.
        bank.cards.push_back({"Two\nlines\tand tab", 0x1B40, 0x380, {}});
        keldro::UseBank(bank);
        const QByteArray answer = Bytes(Exchange("CARDS\n"));
        QVERIFY2(answer.startsWith("- 0\tgeneric\t1B40\t380\tTwo?lines?and tab\t"), answer);
        QVERIFY(answer.endsWith("\nOK 1 cards\n"));
    }

    // A real card is listed as the window shows it: QueryCardInfo's device
    // identifier and name, and the kind that identifier stands for.
    void cardsShowRealCardsAsTheWindowDoes()
    {
        // Must exist before the bank file is loaded and outlive the request, since the library
        // looks at this tree only while the object lives.
        keldrotest::FakeSystem system;
        // The two devices are identical, so the differences in the listing come from the bank file
        // alone. The first entry has no name or device and shows the PCI address and 11E8; the
        // second overrides both and is listed as a cos card because of 0x4A20.
        for (const QString address : {"0000:00:0e.0", "0000:00:0f.0"}) {
            system.AddPci(address, 0x1234, 0x11e8, {{0xfe000000, 0x1000, false}});
            system.AddRegion(address, 0, 0x1000);
        }
        const QString path = system.WriteBank(
            "[[card]]\npci = \"0000:00:0e.0\"\nbase = 0x2000\nports = \"bar0\"\n"
            "interrupts = \"none\"\n[[card]]\npci = \"0000:00:0f.0\"\nname = \"Edu\"\n"
            "device = 0x4A20\nbase = 0x3000\nports = \"bar0\"\ninterrupts = \"none\"\n");
        std::string error;
        const std::optional<keldro::BankSetup> bank =
            keldro::LoadBankFile(path.toStdString(), error);
        QVERIFY2(bank, error.c_str());
        keldro::UseBank(*bank);
        // value() gives an empty array for an index past the end, so a short answer fails a
        // comparison below instead of reading out of range.
        const QList<QByteArray> lines = Bytes(Exchange("CARDS\n")).split('\n');
        QVERIFY2(
            lines.value(0).startsWith("- 0\tgeneric\t11E8\t2000\tPCI 0000:00:0e.0 1234:11e8\t"),
            lines.value(0));
        QVERIFY2(lines.value(1).startsWith("- 1\tcos\t4A20\t3000\tEdu\t"), lines.value(1));
        QCOMPARE(lines.value(2), QByteArray("OK 2 cards"));
    }

    void raiseLatches()
    {
        QCOMPARE(Bytes(Exchange("RAISE 4 1000\n")), QByteArray("OK raised 1000 on card 4\n"));
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 1000u);
        // Hexadecimal with 0x, and a line ended as a terminal program ends it.
        QCOMPARE(Bytes(Exchange("RAISE 0x4 0x10\r\n")), QByteArray("OK raised 16 on card 4\n"));
        // Raising adds to what is already latched: 1000 + 0x10 (16) = 1016.
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 1016u);
        // With interrupts latched the wait returns at once, so it can run on the test's own
        // thread.
        QCOMPARE(WaitForIRQ(kGeneric), 1u);
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), 1u);
    }

    // The duration's end sets the rate to 0, after which the latch stands
    // still: another card's source, 50 interrupts at 1000 a second, shows
    // that time has passed, however busy the machine.
    void rateForADurationStops()
    {
        QVERIFY(Exchange("RATE 4 1000 0.3\n").starts_with("OK card 4 raises 1000 per second for"));
        QTRY_VERIFY_WITH_TIMEOUT(keldro::sim::LatchedInterrupts(kGeneric) > 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(keldro::sim::InterruptRate(kGeneric), 0.0, 10000);
        // Read only after the rate is seen to be 0; read earlier, the count could still grow and
        // the last comparison would fail.
        const uint64_t stopped = keldro::sim::LatchedInterrupts(kGeneric);
        QVERIFY(keldro::sim::SetInterruptRate(kCos2, 1000));
        QTRY_VERIFY_WITH_TIMEOUT(keldro::sim::LatchedInterrupts(kCos2) >= 50, 10000);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), stopped);
    }

    void rateWithoutDurationCancelsAnEarlierStop()
    {
        // At 1000 a second, 0.05 s comes to the 50 interrupts mentioned below. Waiting for 300
        // goes well past that point, so a leftover stop would have shown itself.
        QVERIFY(Exchange("RATE 4 1000 0.05\n").starts_with("OK"));
        QVERIFY(Exchange("RATE 4 1000\n").starts_with("OK"));
        // The first request's stop at 50 interrupts must not end the second.
        QTRY_VERIFY_WITH_TIMEOUT(keldro::sim::LatchedInterrupts(kGeneric) >= 300, 10000);
        QCOMPARE(keldro::sim::InterruptRate(kGeneric), 1000.0);
        QVERIFY(Exchange("RATE 4 0\n").starts_with("OK"));
        const uint64_t stopped = keldro::sim::LatchedInterrupts(kGeneric);
        QVERIFY(keldro::sim::SetInterruptRate(kCos2, 1000));
        QTRY_VERIFY_WITH_TIMEOUT(keldro::sim::LatchedInterrupts(kCos2) >= 50, 10000);
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), stopped);
    }

    void cosSetsInputsAndRaisesOne()
    {
        // Group 1 is read back at offsets 4 to 6, while offset 0 still reading 0 shows that group
        // 0 was not touched. The three new bytes latch one interrupt together.
        QCOMPARE(Bytes(Exchange("COS 1 1 0x12 0x34 0xFF\n")),
                 QByteArray("OK card 1 group 1 inputs 12 34 FF\n"));
        QCOMPARE(RelInPortB(kCos2, 4), 0x12u);
        QCOMPARE(RelInPortB(kCos2, 5), 0x34u);
        QCOMPARE(RelInPortB(kCos2, 6), 0xFFu);
        QCOMPARE(RelInPortB(kCos2, 0), 0x00u);
        QCOMPARE(keldro::sim::LatchedInterrupts(kCos2), 1u);
    }

    void stormAnswersEveryWait()
    {
        QVERIFY(Exchange("STORM 4 on\n").starts_with("OK storm on"));
        // Nothing has been raised, so a return of 1 can come only from the storm. The second wait
        // shows that the first did not use it up.
        QCOMPARE(WaitForIRQ(kGeneric), 1u);
        QCOMPARE(WaitForIRQ(kGeneric), 1u);
        QVERIFY(Exchange("STORM 4 off\n").starts_with("OK storm off"));
        keldro::sim::InjectWaitFault(kGeneric, EIO); // so the next wait ends rather than blocks
        QCOMPARE(WaitForIRQ(kGeneric), 0u);
    }

    void faultFailsTheNextWait()
    {
        QCOMPARE(Bytes(Exchange("FAULT 4 5\n")),
                 QByteArray("OK the next wait on card 4 fails with error 5\n"));
        // Cleared first, so that the 5 found afterwards must have been set by the failing wait.
        errno = 0;
        QCOMPARE(WaitForIRQ(kGeneric), 0u);
        QCOMPARE(errno, 5);
    }

    void refusedAbortLeavesTheWait()
    {
        QVERIFY(Exchange("REFUSE-ABORT 4 on\n").starts_with("OK card 4 refuses aborts"));
        // The wait blocks until it is aborted, so it needs a thread of its own while this one
        // sends requests.
        std::thread waiter([] { WaitForIRQ(kGeneric); });
        // The abort must find a wait in progress; sent too early, its 0 would not prove a refusal.
        QTRY_VERIFY(keldro::WaitPending(kGeneric));
        QCOMPARE(AbortRequest(kGeneric), 0u);
        QVERIFY(keldro::WaitPending(kGeneric));
        QVERIFY(Exchange("REFUSE-ABORT 4 off\n").starts_with("OK card 4 accepts aborts"));
        // The accepted abort ends the wait, which lets the join below return.
        QCOMPARE(AbortRequest(kGeneric), 1u);
        waiter.join();
    }

    void watchdogTemperatureAndStatus()
    {
        QCOMPARE(Bytes(Exchange("WATCHDOG 3 TEMP -12.5\n")),
                 QByteArray("OK card 3 reads -12.5 C\n"));
        QCOMPARE(WDGReadTemp(kWatchdog), -12.5);
        QCOMPARE(Bytes(Exchange("WATCHDOG 3 STATUS 0x81\n")),
                 QByteArray("OK card 3 reports status 81\n"));
        QCOMPARE(WDGReadStatus(kWatchdog), 0x81u);
        // Drops the forced 0x81, so the status again follows the card's state. Without this step,
        // removing the sensor later could not be seen in the status.
        QVERIFY(Exchange("WATCHDOG 3 STATUS auto\n").starts_with("OK"));
        QCOMPARE(WDGReadStatus(kWatchdog), 0x40u); // stopped, sensor fitted
        QCOMPARE(Bytes(Exchange("WATCHDOG 3 TEMP none\n")),
                 QByteArray("OK card 3 has no sensor\n"));
        // NaN is unequal to everything, itself included, so QCOMPARE with a number would not do.
        // The status loses its 0x40 along with the sensor.
        QVERIFY(std::isnan(WDGReadTemp(kWatchdog)));
        QCOMPARE(WDGReadStatus(kWatchdog), 0x00u);
    }

    void watchdogExpiresOnRequest()
    {
        QCOMPARE(Bytes(Exchange("WATCHDOG 3 EXPIRE\n")),
                 QByteArray("ERROR the watchdog of card 3 is not running\n"));
        // Arms the handling before the timer starts, so that the expiry requested below has
        // something to trigger.
        WDGHandleIRQ(kWatchdog, 0);
        WDGStart(kWatchdog);
        // The mask keeps the running bit 0x01 and the timed-out bit 0x02 and ignores 0x40, which
        // is set for the fitted sensor.
        QCOMPARE(WDGReadStatus(kWatchdog) & 0x03u, 0x01u);
        QCOMPARE(Bytes(Exchange("WATCHDOG 3 EXPIRE\n")),
                 QByteArray("OK the watchdog of card 3 expired\n"));
        QCOMPARE(WDGReadStatus(kWatchdog) & 0x03u, 0x02u); // timed out, not running
        // The armed handling acted, once, as at a real expiry.
        QCOMPARE(keldro::CallCount("WDGIRQHandled"), 1u);
        // The card has not been told to refuse aborts, so 0 means that no wait was left to end.
        QCOMPARE(AbortRequest(kWatchdog), 0u);
    }

    void journalListsAndClears()
    {
        GetNumCards();
        WDGInit(kWatchdog);
        RelOutPortB(kGeneric, 2, 0x5A);
        // The journal writes numbers in decimal, so 0x5A appears as 90. The total is still 3 in
        // the next request, so reading the journal over the socket adds no entry.
        QCOMPARE(Bytes(Exchange("JOURNAL\n")),
                 QByteArray("- GetNumCards()\n- WDGInit(3)\n- RelOutPortB(4, 2, 90)\n"
                            "OK 3 of 3 calls\n"));
        // A count selects the newest calls, while the total after "of" still covers the whole
        // journal.
        QCOMPARE(Bytes(Exchange("JOURNAL 1\n")),
                 QByteArray("- RelOutPortB(4, 2, 90)\nOK 1 of 3 calls\n"));
        QCOMPARE(Bytes(Exchange("CLEAR-JOURNAL\n")), QByteArray("OK journal cleared\n"));
        QVERIFY(keldro::Journal().empty());
    }

    void longJournalArrivesWhole()
    {
        // Far more than a socket buffer: the answer goes out in many turns.
        for (int call = 0; call < 100'000; ++call) {
            GetNumCards();
        }
        const std::string answer = Exchange("JOURNAL\n");
        QVERIFY(answer.ends_with("\nOK 100000 of 100000 calls\n"));
        // 100,000 call lines and the closing OK line. Counting them catches a piece lost in the
        // middle, which the check of the ending would miss.
        QCOMPARE(std::count(answer.begin(), answer.end(), '\n'), 100'001);
    }

    void refusedRequestsChangeNothing_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("endSending");
        QTest::addColumn<QByteArray>("error");

        // The last parameter closes the sending side after the request. Most rows leave it false,
        // so the server must answer while the client could still send more.
        auto row = [](const char *name, QByteArray request, const char *error, bool end = false) {
            QTest::newRow(name) << request << end << QByteArray(error);
        };
        row("empty line", "\n", "ERROR empty request\n");
        row("only spaces", "    \n", "ERROR empty request\n");
        row("unknown command", "FROB 1\n", "ERROR unknown command 'FROB'\n");
        row("commands are upper case", "raise 4 1\n", "ERROR unknown command 'raise'\n");
        row("missing argument", "RAISE 4\n", "ERROR usage: RAISE card count\n");
        row("extra argument", "RAISE 4 1 2\n", "ERROR usage: RAISE card count\n");
        row("card not a number", "RAISE four 1\n",
            "ERROR the card must be a number from 0 to 2147483647, not 'four'\n");
        // 5 is a valid number but one past the last card, so it gets a different error from
        // "four", which fails as a number.
        row("no such card", "RAISE 5 1\n", "ERROR there is no card 5 (the bank has 5)\n");
        row("negative count", "RAISE 4 -1\n",
            "ERROR the count must be a number from 0 to 4294967295, not '-1'\n");
        // 4294967296 is 2^32, one more than a 32-bit count can hold; it must be refused, not
        // wrapped to 0.
        row("count too large", "RAISE 4 4294967296\n",
            "ERROR the count must be a number from 0 to 4294967295, not '4294967296'\n");
        row("bare 0x", "RAISE 4 0x\n",
            "ERROR the count must be a number from 0 to 4294967295, not '0x'\n");
        // The explicit length, 9 characters plus the NUL and the line feed, keeps the array from
        // ending at the NUL.
        row("NUL byte", QByteArray("RAISE 4 1\0\n", 11),
            "ERROR malformed request: only printable ASCII is understood\n");
        row("non-ASCII", "RAISE 4 1\xC3\xA9\n",
            "ERROR malformed request: only printable ASCII is understood\n");
        row("tab", "RAISE\t4 1\n", "ERROR malformed request: only printable ASCII is understood\n");
        // Needs the end of sending: with neither a line feed nor an end, the server could not tell
        // that the request is over.
        row("no line feed", "RAISE 4 1", "ERROR the request ended without a line feed\n", true);
        row("oversized line", "RAISE 4 1" + QByteArray(600, ' ') + "\n",
            "ERROR request longer than 511 bytes\n");
        // Neither a line feed nor an end of sending follows, so the refusal has to come from the
        // length alone.
        row("oversized stream", "RAISE 4 1" + QByteArray(100'000, ' '),
            "ERROR request longer than 511 bytes\n");
        row("rate with bad duration", "RATE 4 1000000 -1\n",
            "ERROR the duration must be a number from 0 to 86400, not '-1'\n");
        row("rate not finite", "RATE 4 inf\n",
            "ERROR the rate must be a number from 0 to 1e+06, not 'inf'\n");
        row("cos on a generic card", "COS 4 0 1 2 3\n",
            "ERROR card 4 is not a change-of-state card\n");
        row("cos group it lacks", "COS 1 2 1 2 3\n",
            "ERROR the group must be a number from 0 to 1, not '2'\n");
        row("cos byte too large", "COS 1 0 1 2 0x100\n",
            "ERROR a port byte must be a number from 0 to 255, not '0x100'\n");
        row("fault code 0", "FAULT 4 0\n", "ERROR the error code must not be 0\n");
        row("storm neither on nor off", "STORM 4 yes\n", "ERROR expected on or off, not 'yes'\n");
        row("watchdog command on another card", "WATCHDOG 4 EXPIRE\n",
            "ERROR card 4 is not a watchdog card\n");
        row("watchdog temperature below absolute zero", "WATCHDOG 3 TEMP -300\n",
            "ERROR the temperature must be a number from -273.15 to 1000, not '-300'\n");
        row("watchdog unknown change", "WATCHDOG 3 COLOUR red\n",
            "ERROR usage: WATCHDOG card TEMP celsius|none, WATCHDOG card STATUS value|auto or "
            "WATCHDOG card EXPIRE\n");
        row("journal count", "JOURNAL -3\n",
            "ERROR the count must be a number from 0 to 4294967295, not '-3'\n");
    }

    void refusedRequestsChangeNothing()
    {
        QFETCH(QByteArray, request);
        QFETCH(bool, endSending);
        QFETCH(QByteArray, error);

        // Taken before connecting and compared after the whole answer is in, so a change made
        // while the request was being refused would show.
        const BankState before = Observe();
        RawClient client(sockettest::OwnSocketPath());
        QVERIFY(client.connected());
        client.Send(request.toStdString());
        if (endSending) {
            client.EndSending();
        }
        const QByteArray answer = Bytes(client.ReceiveAll());
        QCOMPARE(answer, error);
        QVERIFY(Observe() == before);
    }

    void slowClientHoldsUpNoOne()
    {
        // Both connections stay open while the third is served: one has sent nothing, the other
        // half a line.
        RawClient silent(sockettest::OwnSocketPath());
        RawClient halfway(sockettest::OwnSocketPath());
        QVERIFY(silent.connected() && halfway.connected());
        halfway.Send("RAISE 4");
        // Answered well before the others' five seconds are up.
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Bytes(Exchange("RAISE 4 2\n")), QByteArray("OK raised 2 on card 4\n"));
        QVERIFY(timer.elapsed() < 2000);
        // Completes the half line to "RAISE 4 3", which shows that the server kept the first
        // piece. The latch then holds 2 + 3 = 5.
        halfway.Send(" 3\n");
        QCOMPARE(Bytes(halfway.ReceiveAll()), QByteArray("OK raised 3 on card 4\n"));
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 5u);
    }

    void forkedChildLeavesTheSocketAlone()
    {
        // The child inherits a copy of the library's state, including its exit handler. That
        // handler must not remove the socket file, which still belongs to the parent.
        const pid_t child = fork();
        if (child == 0) {
            forkedChild = true;
            std::exit(0); // runs the library's exit handler in the child
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // Asked after the child has ended; the parent's process number in the answer shows who is
        // serving.
        QVERIFY(Exchange("HELLO\n").starts_with("OK keldro-sim 1 " + std::to_string(getpid())));
    }

    void otherUsersAreKeptOut_data()
    {
        QTest::addColumn<bool>("filesystemAsOwner");
        // Locked out by the directory's mode before the socket is reached.
        QTest::newRow("by the directory") << false;
        // Past the directory (file access as the owner), refused by the
        // socket's check of the peer's user.
        QTest::newRow("by the peer check") << true;
    }

    void otherUsersAreKeptOut()
    {
        QFETCH(bool, filesystemAsOwner);
        if (geteuid() != 0) {
            QSKIP("needs root to act as another user");
        }
        // Worked out before the fork because the path contains the process number, which differs
        // in the child.
        const std::string path = sockettest::OwnSocketPath();
        const pid_t child = fork();
        if (child == 0) {
            // Only system calls from here: the child of a threaded process.
            constexpr uid_t nobody = 65534;
            // The group goes first, since the process may no longer change it once it has given up
            // root. Keeping 0 as the saved user is what permits the setfsuid below.
            if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, 0) != 0) {
                _exit(10);
            }
            if (filesystemAsOwner) {
                // Changes the user for file access only. The effective user stays nobody, so the
                // connection passes the file permissions but still comes from another user.
                setfsuid(0);
            }
            RawClient client(path);
            if (!client.connected()) {
                // The exit status carries the result to the parent: 1 for locked out by the
                // directory, 2 for refused by the peer check, 10 for a failed change of user, 11
                // for another connection error and 12 for an unexpected answer.
                _exit(errno == EACCES ? 1 : 11);
            }
            client.Send("RAISE 4 9\n");
            const std::string answer = client.ReceiveAll();
            _exit(answer == "ERROR permission denied: not this program's user\n" ? 2 : 12);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), filesystemAsOwner ? 2 : 1);
        // Read in the parent, whose library serves the socket: neither route let the 9 interrupts
        // through.
        QCOMPARE(keldro::sim::LatchedInterrupts(kGeneric), 0u);
    }
};

// Returns qExec's result, which is 0 when all tests pass; main adds it to the other suite's.
int sockettest::RunProtocolTests(int argc, char **argv)
{
    ProtocolTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "ProtocolTests.moc"
