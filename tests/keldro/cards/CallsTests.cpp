// keldro-cards read, write, wait, watchdog and run on the simulated default
// bank, in this process: what a script sees is what the window sees (the
// same calls in the journal, the same numbers), a signal ends a wait with
// nothing left pending, and a plan's results are read by the tools that CI
// systems use (Debian's TAP parser, xmllint with a JUnit schema, a JSON
// schema validator).
#include "ToolRun.h"
#include "support/FakeSystem.h"
#include "support/TestSupport.h"

#include <CardIdentity.h>
#include <Command.h>
#include <KELDRO.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <Waiter.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <keldro/Control.h>
#include <keldro/sim/Control.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using keldrotest::Outcome;
using keldrotest::RunTool;

namespace {

// The default bank.
constexpr int kCos2 = 1;
// The commands below name their cards by the literals "1", "3" and "4", while the library calls
// use these constants, so a change to the default bank's order has to be made in both places.
constexpr int kWatchdog = 3;
constexpr int kGeneric = 4;

// RunProgram gives a program three times this, 60 s, to finish once it has started.
constexpr int kPatienceMs = 20000; // for what must happen; never reached when it works

// The text QVERIFY2 prints when a run ends otherwise than expected, so that a failed row shows its
// status and both streams without running the command again by hand.
QString Shown(const Outcome &outcome)
{
    // The two streams go in with one two-argument arg() call, which fills %2 and %3 in a single
    // pass. With chained calls a "%3" inside the command's own output would be taken for a place
    // to fill.
    return QString("status %1\n--- stdout\n%2--- stderr\n%3")
        .arg(outcome.status)
        .arg(outcome.out, outcome.err);
}

// CARDS_TEST_DATA is a string literal from the build, so the plans and the JUnit schema are found
// whatever the working directory is.
QString Data(const QString &name)
{
    return QStringLiteral(CARDS_TEST_DATA) + "/" + name;
}

// A program's exit status and output; status -1 when it could not run.
struct Ran
{
    int status = -1;
    QString out;
};

// Runs an outside program to its end and returns what it said. Both output channels are merged
// into one text, so an exact comparison such as "ok 15\n" also fails when the program adds a
// warning or a Python traceback. A program that does not start gives status -1 and no text, which
// a test for status 0 or for an expected line turns into a failure.
Ran RunProgram(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(kPatienceMs)) {
        return {};
    }
    process.write(input);
    // The perl and Python scripts read standard input to its end, so they would wait until the
    // time limit if the channel stayed open.
    process.closeWriteChannel();
    process.waitForFinished(kPatienceMs * 3);
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

// Debian's TAP parser on a TAP stream: "passed failed version parse-errors
// yaml-blocks", then each parse error on a line of its own.
const char *kTapSummary = R"PERL(
use TAP::Parser;
my $tap = do { local $/; <STDIN> };
my $parser = TAP::Parser->new({ tap => $tap });
my $yaml = 0;
my @expected;
while (my $result = $parser->next) {
    if ($result->is_yaml) {
        $yaml++;
        push @expected, $result->data->{expected} . " | " . $result->data->{seen};
    }
}
printf "%d %d %d %d %d\n", scalar($parser->passed), scalar($parser->failed),
    $parser->version, scalar($parser->parse_errors), $yaml;
print "$_\n" for $parser->parse_errors;
print "$_\n" for @expected;
)PERL";

// python3-jsonschema on JSON Lines: "ok N" or the first fault.
const char *kJsonLinesCheck = R"PY(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
validator = jsonschema.Draft202012Validator(schema)
count = 0
for line in sys.stdin:
    if line.strip():
        validator.validate(json.loads(line))
        count += 1
print("ok", count)
)PY";

// PyYAML on the YAML blocks of a TAP stream, and Python's JSON reader on
// JSON Lines, both on the bytes as strict UTF-8: each message or name,
// ASCII-escaped, one a line; a fault of either reader ends the script.
const char *kYamlBlocks = R"PY(
import sys, yaml
lines = sys.stdin.buffer.read().decode("utf-8").split("\n")
block = None
for line in lines:
    if line == "  ---":
        block = []
    elif line == "  ..." and block is not None:
        print(ascii(yaml.safe_load("\n".join(block))["message"]))
        block = None
    elif block is not None:
        block.append(line)
)PY";
// Prints the names in the order of the stream. The plan's path is cut to its last 11 characters
// because its folder is a temporary one: "plan-", one replacement character and ".toml" make 5 + 1
// + 5 = 11.
const char *kJsonNames = R"PY(
import json, sys
for line in sys.stdin.buffer.read().decode("utf-8").split("\n"):
    if not line:
        continue
    value = json.loads(line)
    if value.get("type") == "check":
        print(ascii(value["name"]))
    if value.get("type") == "card":
        print(ascii(value["identity"]["name"]))
    if value.get("type") == "run":
        print(ascii(value["plan"][-11:]))
)PY";

// One object for each non-empty line, in order. A line that is not a JSON object gives an empty
// object instead of being dropped, so the size of the list is still the number of lines and
// lookups in such an entry find nothing.
QList<QJsonObject> JsonLines(const QString &text)
{
    QList<QJsonObject> objects;
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts)) {
        objects.append(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return objects;
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// look for text that must be there instead of testing for an error.
QString ReadText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Any call but the card queries: something ran.
bool AnyCallBeyondQueries()
{
    // Reads the journal of this process, which also holds what earlier commands did. The tests
    // that rely on this therefore call keldro::ClearJournal just before the run they judge. The
    // two queries are left out because looking up a card is allowed even in a run that is refused.
    for (const keldro::Call &call : keldro::Journal()) {
        if (call.function != "GetNumCards" && call.function != "QueryCardInfo") {
            return true;
        }
    }
    return false;
}

// Builds a zeroed config space and lays 32-bit values into it at byte offsets. An offset must
// leave room for four bytes within the size, as nothing here checks it.
std::vector<uint8_t> ConfigWith(const std::vector<std::pair<std::size_t, uint32_t>> &dwords,
                                std::size_t size = 4096)
{
    std::vector<uint8_t> config(size, 0);
    for (const auto &[at, value] : dwords) {
        for (std::size_t i = 0; i < 4; ++i) {
            // Lowest byte first, as PCI config space is little-endian: 0x9abcdef0 at 0x104 becomes
            // F0 at 0x104, DE at 0x105, BC at 0x106 and 9A at 0x107.
            config[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    return config;
}

// An extended capability header: id, version 1, next.
uint32_t Capability(uint16_t id, std::size_t next)
{
    // The shifts bind tighter than the ORs. Capability(1, 0x148) is 0x14800000 | 0x00010000 |
    // 0x0001 = 0x14810001. The next offset has 12 bits above bit 20, so it must be below 0x1000,
    // and 0 ends the list.
    return id | 1u << 16 | static_cast<uint32_t>(next) << 20;
}

} // namespace

// Runs the tool's commands inside the test process, so a test can set up the simulated cards
// before a command, look at the library's state and journal after it, and hold a wait on another
// thread during it. The methods ending in _data supply the rows for the test of the same name.
// Tests share the library's state, which init() resets, and the folder dir_, which lasts for the
// whole run: files left there by one row are still there for the next.
class CallsTests : public QObject
{
    Q_OBJECT

    QTemporaryDir dir_;

    // Writes the same plan.toml on each call, replacing the last one, because the error tests
    // expect that file name in the messages. An empty path comes back when the file cannot be
    // opened.
    QString WritePlan(const QByteArray &text)
    {
        const QString path = dir_.filePath("plan.toml");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return {};
        }
        // The text may still be in QFile's buffer here. It reaches the disk when the file object
        // is destroyed on return, before the caller runs the tool on the path.
        file.write(text);
        return path;
    }

private slots:
    // Qt Test calls this before each test function and before each row of its data, so registers,
    // latched interrupts and a bank set by one row do not reach the next. A test that compares two
    // runs from the same start calls ResetLibrary again between them.
    void init() { keldrotest::ResetLibrary(); }

    // Each row: a setup command (or none), the command, and what it gives;
    // the journal records the window's own call for it.
    void registers_data()
    {
        QTest::addColumn<QStringList>("setup");
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<int>("status");
        // Compared in full, so a row with an empty string demands that nothing is printed.
        QTest::addColumn<QString>("out");
        // Looked for anywhere in stderr, so an empty string accepts whatever is there.
        QTest::addColumn<QString>("err");
        // One whole line of the journal file, or an empty string to leave the journal unchecked,
        // as the rows refused with status 2 do.
        QTest::addColumn<QString>("journal");

        // Offsets and values are hexadecimal with or without 0x, while the journal shows decimal:
        // both "14" and "0x14" are 20 there, and 1f comes back padded to the eight digits of a
        // 32-bit value.
        QTest::newRow("32-bit port read back")
            << QStringList{"write", "4", "14", "1f"} << QStringList{"read", "4", "0x14"} << 0
            << "0000001F\n"
            << ""
            << "RelInPortL(4, 20)";
        // The name is turned into the card's number before the call, so the journal line is the
        // same as for "4".
        QTest::newRow("card by name")
            << QStringList{"write", "4", "14", "2A"}
            << QStringList{"read", "Sim Relay Output", "14"} << 0 << "0000002A\n"
            << ""
            << "RelInPortL(4, 20)";
        // 0x1FF keeps its low eight bits, FF, which the journal shows as 255. The line expected
        // here is the setup's write, although the read is the command given --journal: the file
        // has to hold calls made earlier in the process too.
        QTest::newRow("8-bit write cut to its width")
            << QStringList{"write", "4", "8", "1FF", "--width", "8"}
            << QStringList{"read", "4", "8", "--width", "8"} << 0 << "FF\n"
            << ""
            << "RelOutPortB(4, 8, 255)";
        // With --bar the call names the BAR as its second argument, and offset 0x20 is 32. The
        // same offset without --bar lies outside the port window, as two rows below show.
        QTest::newRow("BAR 1, 16 bits")
            << QStringList{"write", "4", "20", "abcd", "--bar", "1", "--width", "16"}
            << QStringList{"read", "4", "20", "--bar", "1", "--width", "16"} << 0 << "ABCD\n"
            << ""
            << "InBAR16(4, 1, 32)";
        // The setup writes through the ports and the read goes through the BAR, so equal values
        // show that both reach the same register.
        QTest::newRow("BAR 2 is the port window")
            << QStringList{"write", "4", "14", "77"} << QStringList{"read", "4", "14", "--bar", "2"}
            << 0 << "00000077\n"
            << ""
            << "InBAR32(4, 2, 20)";
        // An unanswered read is still a successful command with status 0. All ones is a value like
        // another to the tool, which cannot tell it from a register holding FFFFFFFF.
        QTest::newRow("outside the window: all ones")
            << QStringList{} << QStringList{"read", "4", "20"} << 0 << "FFFFFFFF\n"
            << ""
            << "RelInPortL(4, 32)";
        // A write can tell that no register took it, hence status 1. The call was made and is in
        // the journal, unlike in the rows with status 2.
        QTest::newRow("write outside the window")
            << QStringList{} << QStringList{"write", "4", "20", "1"} << 1 << ""
            << "reached no register"
            << "RelOutPortL(4, 32, 1)";
        // The journal line is the read that --verify adds after the write, at the same offset and
        // width.
        QTest::newRow("verified") << QStringList{}
                                  << QStringList{"write", "4", "14", "5", "--verify"} << 0 << ""
                                  << ""
                                  << "RelInPortL(4, 20)";
        // Offset 4 of the watchdog card is its status byte, which reads 40 on an idle card
        // whatever is written. This makes it a fitting target for a verify that must fail.
        QTest::newRow("verify finds another value")
            << QStringList{} << QStringList{"write", "3", "4", "FF", "--width", "8", "--verify"}
            << 1 << ""
            << "read back 40"
            << "RelInPortB(3, 4)";
        QTest::newRow("not hexadecimal")
            << QStringList{} << QStringList{"read", "4", "12G"} << 2 << ""
            << "'12G' is not a valid offset"
            << "";
        // Nine hexadecimal digits make 2^32 here, one more than 32 bits hold. The offset must be
        // refused instead of wrapping round to 0.
        QTest::newRow("nine significant digits")
            << QStringList{} << QStringList{"read", "4", "100000000"} << 2 << ""
            << "is not a valid offset"
            << "";
        // No width is given, so the default of 32 bits applies and the offset must be a multiple
        // of 4 bytes.
        QTest::newRow("misaligned for the width")
            << QStringList{} << QStringList{"read", "4", "2"} << 2 << ""
            << "not a multiple of 4"
            << "";
        QTest::newRow("no such card") << QStringList{} << QStringList{"read", "9", "0"} << 2 << ""
                                      << "the bank has no card '9'"
                                      << "";
        // A name must match as a whole: "Relay" is part of "Sim Relay Output" but does not select
        // it.
        QTest::newRow("no such name")
            << QStringList{} << QStringList{"read", "Relay", "0"} << 2 << ""
            << "the bank has no card named 'Relay'"
            << "";
        QTest::newRow("BAR 4") << QStringList{} << QStringList{"read", "4", "0", "--bar", "4"} << 2
                               << ""
                               << "--bar"
                               << "";
        QTest::newRow("width 12") << QStringList{} << QStringList{"read", "4", "0", "--width", "12"}
                                  << 2 << ""
                                  << "--width"
                                  << "";
    }

    void registers()
    {
        QFETCH(QStringList, setup);
        QFETCH(QStringList, command);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, journal);
        // The setup runs before the journal file is named, and must succeed: otherwise a wrong
        // value read later would be blamed on the read.
        if (!setup.isEmpty()) {
            const Outcome prepared = RunTool(setup);
            QVERIFY2(prepared.status == 0, qPrintable(Shown(prepared)));
        }
        const QString journalFile = dir_.filePath("registers.journal");
        // The rows share this file name. A line left by an earlier row could otherwise satisfy the
        // check after a command that wrote no journal.
        QFile::remove(journalFile);
        const Outcome run = RunTool(command + QStringList{"--journal", journalFile});
        QVERIFY2(run.status == status, qPrintable(Shown(run)));
        QCOMPARE(run.out, out);
        QVERIFY2(run.err.contains(err), qPrintable(Shown(run)));
        if (!journal.isEmpty()) {
            // The file is split into lines and one must be equal to the expected call, so
            // "RelInPortL(4, 20)" is not found inside a longer line.
            QVERIFY2(ReadText(journalFile).split('\n').contains(journal),
                     qPrintable(ReadText(journalFile)));
        }
    }

    // The JSON form gives the value twice: as a number for programs, and as the text of the plain
    // form, padded to the width, so 0x3C at 16 bits is "003C".
    void registerJson()
    {
        QCOMPARE(RunTool({"write", "4", "14", "3C", "--width", "16", "--verify"}).status, 0);
        const Outcome run = RunTool({"read", "4", "14", "--width", "16", "--json"});
        QCOMPARE(run.status, 0);
        const QList<QJsonObject> lines = JsonLines(run.out);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0]["card"].toInt(), kGeneric);
        QCOMPARE(lines[0]["offset"].toInt(), 0x14);
        QCOMPARE(lines[0]["width"].toInt(), 16);
        // The object is const, so a missing key would read as undefined, for which isNull() is
        // false. The key must be present and null when the read went through the ports.
        QVERIFY(lines[0]["bar"].isNull());
        QCOMPARE(lines[0]["value"].toInt(), 0x3C);
        QCOMPARE(lines[0]["text"].toString(), "003C");
    }

    // Interrupts latched before the wait are delivered by it, one line each.
    void waitCounts()
    {
        QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 3));
        const Outcome run = RunTool({"wait", "4", "--count", "3"});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        // The time of the interrupt follows and differs from run to run, so the comparison stops
        // after its first characters.
        QVERIFY(lines[0].startsWith("1 IRQ(s) detected at 20"));
        QVERIFY(lines[2].startsWith("3 IRQ(s) detected at "));
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), uint64_t{3});
        // The command stops asking once it has its third interrupt. One wait too many would stay
        // pending here and make the card busy for the next command.
        QVERIFY(!keldro::WaitPending(kGeneric));
    }

    void waitShowsChangeOfStateSamples()
    {
        // Sets the three bytes of group 1 and leaves group 0 at zero, so the printed line has 00
        // 00 00 first and 00 3C 00 after the wider gap.
        QVERIFY(keldro::sim::SetCosInputs(kCos2, 1, 0x00, 0x3C, 0x00));
        const Outcome run = RunTool({"wait", "1", "--cos", "--count", "1"});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        QVERIFY2(run.out.trimmed().endsWith(":  00 00 00  00 3C 00"), qPrintable(run.out));
        QVERIFY(keldrotest::JournalHas("COSWaitForIRQ", "1, 2"));

        // Group 1 keeps its 0x3C from the first half, so the JSON samples hold both groups: 0x12,
        // 0x00, 0xFF as 18, 0, 255 and then 0, 60, 0.
        QVERIFY(keldro::sim::SetCosInputs(kCos2, 0, 0x12, 0x00, 0xFF));
        const Outcome json = RunTool({"wait", "1", "--cos", "--count", "1", "--json"});
        const QList<QJsonObject> lines = JsonLines(json.out);
        // One line for the interrupt and a last one that says why the wait ended, here because the
        // count was reached.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(QJsonDocument(lines[0]["samples"].toArray()).toJson(QJsonDocument::Compact),
                 QByteArray("[[18,0,255],[0,60,0]]"));
        QCOMPARE(lines[1]["end"].toString(), "count");
    }

    void waitTimesOutShortOfItsCount()
    {
        // One interrupt for a count of two: the first is delivered at once and the second wait has
        // to run into the time-out. The result is status 1, and the interrupt that did arrive is
        // still reported and counted.
        QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 1));
        const Outcome run = RunTool({"wait", "4", "--count", "2", "--timeout", "0.05"});
        QVERIFY2(run.status == 1, qPrintable(Shown(run)));
        QVERIFY(run.out.startsWith("1 IRQ(s) detected at "));
        QVERIFY(run.out.contains("Timed out after 0.05 s: 1 IRQ(s) detected."));
        // The time-out has to abort the library's wait as well as end the command, or the card
        // would stay busy.
        QVERIFY(!keldro::WaitPending(kGeneric));
    }

    // A time-out is a finite number of seconds: NaN or infinity would never
    // end the wait, so they are usage errors, as is what lies past the range.
    void waitTimeoutMustBeFinite_data()
    {
        QTest::addColumn<QString>("timeout");
        // 1e8 is a finite number but lies past the longest time-out, 10000000 s, which a later
        // test shows to be accepted. Zero is refused too.
        for (const char *text : {"nan", "NaN", "inf", "-inf", "infinity", "1e8", "0"}) {
            QTest::newRow(text) << text;
        }
    }
    void waitTimeoutMustBeFinite()
    {
        QFETCH(QString, timeout);
        const Outcome run = RunTool({"wait", "4", "--timeout", timeout});
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY2(run.err.contains("--timeout"), qPrintable(run.err));
        // Counts calls since the reset in init(), so zero shows that the option was refused before
        // a wait was started.
        QCOMPARE(keldro::CallCount("WaitForIRQ"), std::size_t{0});
    }

    // Past what one poll can wait (2^31 - 1 ms) a wait goes in steps rather
    // than wrapping to a negative time-out, which would wait for ever.
    void pollStepsOfALongWait_data()
    {
        using std::chrono::milliseconds;
        QTest::addColumn<qint64>("leftUs");
        QTest::addColumn<int>("step");
        // Time already overrun must give 0, which makes poll return at once. A negative number
        // would make it wait without limit.
        QTest::newRow("over") << qint64{-5000} << 0;
        QTest::newRow("none left") << qint64{0} << 0;
        // Rounded up, not down: 0.4 ms as 0 would make the loop poll again and again without
        // sleeping until the time is used up.
        QTest::newRow("part of a millisecond") << qint64{400} << 1;
        QTest::newRow("a second") << qint64{1'000'000} << 1000;
        // 2'147'483'647'000 us is exactly 2^31 - 1 ms, the largest value an int time-out holds.
        QTest::newRow("the longest poll") << qint64{2'147'483'647'000} << 2'147'483'647;
        // 2'147'484'000 ms is 353 ms above the limit and is cut to it. The rest is left for the
        // next step.
        QTest::newRow("just past it") << qint64{2'147'484'000'000} << 2'147'483'647;
        // Ten million seconds are 10^10 ms, more than four times the longest poll, so a wait of
        // that length takes five steps.
        QTest::newRow("the longest time-out") << qint64{10'000'000'000'000} << 2'147'483'647;
    }
    void pollStepsOfALongWait()
    {
        QFETCH(qint64, leftUs);
        QFETCH(int, step);
        QCOMPARE(keldrocards::PollTimeout(std::chrono::microseconds(leftUs)), step);
    }

    // The longest time-out still ends on its count.
    void waitWithTheLongestTimeoutEndsOnItsCount()
    {
        // The interrupt is latched beforehand, so the command returns at once although its
        // time-out is ten million seconds. What is tested is that the upper end of the range is
        // accepted and does not upset the wait.
        QVERIFY(keldro::sim::RaiseInterrupts(kGeneric, 1));
        const Outcome run = RunTool({"wait", "4", "--count", "1", "--timeout", "10000000"});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        QVERIFY(run.out.startsWith("1 IRQ(s) detected at "));
    }

    // Ctrl-C: the handler only writes a pipe; the command's thread aborts the
    // wait, so none is left pending and the journal shows the abort.
    void waitEndedBySignal()
    {
        const QString journalFile = dir_.filePath("signal.journal");
        struct sigaction before = {};
        // With a null new action sigaction only reads the current one. It is kept to compare with
        // the state after the command.
        sigaction(SIGINT, nullptr, &before);
        // RunTool does not return until the wait ends, so it runs on a thread of its own while
        // this one sends the signal.
        auto run = std::async(std::launch::async, [&] {
            return RunTool({"wait", "4", "--journal", journalFile});
        });
        // The signal may go out only once the wait is pending. The test relies on the command's
        // handler being in place by then: under the default action SIGINT would end the test
        // process itself.
        QTRY_VERIFY_WITH_TIMEOUT(keldro::WaitPending(kGeneric), kPatienceMs);
        // The tool runs in this process, so the signal goes to the process's own id, as Ctrl-C
        // would bring it.
        QCOMPARE(kill(getpid(), SIGINT), 0);
        const Outcome outcome = run.get();
        // No count was asked for, so ending the wait by hand is a normal end with status 0, not a
        // shortfall.
        QVERIFY2(outcome.status == 0, qPrintable(Shown(outcome)));
        QCOMPARE(outcome.out, "IRQ request aborted.\n");
        QVERIFY(!keldro::WaitPending(kGeneric));
        QCOMPARE(keldro::DeliveredInterrupts(kGeneric), uint64_t{0});
        const QStringList journal = ReadText(journalFile).split('\n', Qt::SkipEmptyParts);
        const auto wait = journal.indexOf("WaitForIRQ(4)");
        // indexOf gives -1 for a line that is missing. With the wait at 0 or later, the second
        // comparison fails both for an abort that is absent and for one that comes before the
        // wait.
        QVERIFY2(wait >= 0 && journal.indexOf("AbortRequest(4)") > wait,
                 qPrintable(journal.join('\n')));
        // The command's handler went with it.
        struct sigaction now = {};
        sigaction(SIGINT, nullptr, &now);
        QVERIFY(now.sa_handler == before.sa_handler);
    }

    void waitOnABusyCard()
    {
        // Calls the library directly from another thread, in the place of another user of the card
        // whose wait the command must not disturb.
        auto held = std::async(std::launch::async, [] { return WaitForIRQ(kGeneric); });
        // Without this the command could get to the card first, and the roles of the two waits
        // would be exchanged.
        QTRY_VERIFY_WITH_TIMEOUT(keldro::WaitPending(kGeneric), kPatienceMs);
        const Outcome run = RunTool({"wait", "4", "--count", "1"});
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY(run.err.contains("card 4 is busy"));
        QVERIFY(keldro::WaitPending(kGeneric)); // the other wait goes on
        // Ends the other wait, which then returns 0 as it was aborted. It is also needed to leave
        // the test: the future from std::async waits for its thread when destroyed.
        QCOMPARE(AbortRequest(kGeneric), 1u);
        QCOMPARE(held.get(), 0u);
    }

    // The kind of card is checked before the library is asked, so the refusal is the command's own
    // message and no call is in the journal.
    void waitRefusesChangeOfStateOnAGenericCard()
    {
        const Outcome run = RunTool({"wait", "4", "--cos"});
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.contains("is not a change-of-state card"));
        QCOMPARE(keldro::CallCount("COSWaitForIRQ"), std::size_t{0});
    }

    void watchdogReadings()
    {
        // The status is a hexadecimal byte without a prefix, the same 40 that the verify row of
        // registers() reads back at offset 4.
        Outcome run = RunTool({"watchdog", "3", "status"});
        QCOMPARE(run.out, "40\n");
        run = RunTool({"watchdog", "Sim Watchdog Timer", "temperature"});
        QCOMPARE(run.out, "38.5\n");
        // With no temperature to read the command still answers: the JSON form carries a null
        // instead of a number.
        QVERIFY(keldro::sim::SetWatchdogTemperature(kWatchdog, std::nullopt));
        run = RunTool({"watchdog", "3", "temperature", "--json"});
        QVERIFY(JsonLines(run.out).value(0)["celsius"].isNull());
        run = RunTool({"watchdog", "4", "status"});
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.contains("is not a watchdog card"));
    }

    // The check starts the timer, looks at the time left and stops it again, so one start and one
    // stop must be counted. The time left has to lie above zero and at most at the time-out set.
    void watchdogCheckLeavesItStopped()
    {
        const Outcome run = RunTool({"watchdog", "3", "check", "--json"});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        const QJsonObject line = JsonLines(run.out).value(0);
        QCOMPARE(line["check"].toString(), "passed");
        QVERIFY(line["time_left_ms"].toDouble() > 0.0);
        QVERIFY(line["time_left_ms"].toDouble() <= line["timeout_ms"].toDouble());
        // Bit 0 of the status byte tells whether the timer runs. It is read from the card itself,
        // so the result does not rest on the command's own report.
        QCOMPARE(RelInPortB(kWatchdog, 4) & 1, 0);
        QCOMPARE(keldro::CallCount("WDGStart"), std::size_t{1});
        QCOMPARE(keldro::CallCount("WDGStop"), std::size_t{1});
    }

    // The window's timing test: its lines in order, the time-out measured.
    void watchdogTestTimesOut()
    {
        // Runs in real time: after the third pet nothing more is done until the time-out of about
        // two seconds has passed.
        const Outcome run = RunTool({"watchdog", "3", "test"});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.mid(0, 6),
                 (QStringList{"Watchdog timing started...", "Petting watchdog, pet 1 of 3...",
                              "Petting watchdog, pet 2 of 3...", "Petting watchdog, pet 3 of 3...",
                              "Waiting for timeout...", "Watchdog timed out."}));
        // The measured time differs between runs, so only the words before it and the set time-out
        // after it are compared. value() gives an empty string when the line is missing, which
        // fails the check without reading past the list.
        QVERIFY2(lines.value(6).startsWith("Timed out ") &&
                     lines.value(6).endsWith(" ms after the last pet (timeout set: "
                                             "1999.99807999693 ms)."),
                 qPrintable(run.out));
    }

    // On a kernel watchdog the time-out restarts the machine: refused
    // before anything is started, unless asked for. What the card is comes
    // from the bank the library serves, even once the file says otherwise.
    void watchdogTestOnAKernelWatchdogIsRefused_data()
    {
        QTest::addColumn<QByteArray>("fileNow");
        QTest::newRow("as loaded") << QByteArray();
        // This text would make card 0 a simulated one at the same base. A command that read the
        // file again would take it for harmless and go on to start the timer.
        QTest::newRow("file swapped since")
            << QByteArray("[[card]]\nname = \"Simulated\"\ndevice = 0x3F80\nbase = 0x2A0\n");
    }

    void watchdogTestOnAKernelWatchdogIsRefused()
    {
        QFETCH(QByteArray, fileNow);
        keldrotest::FakeSystem system;
        system.AddWatchdog(0, "0x8000");
        // The bank's own accept_restart = true does not stand in for --let-it-restart: the command
        // is refused although the bank has it.
        const QString bank = system.WriteBank("[[card]]\nwatchdog = \"/dev/watchdog0\"\n"
                                              "base = 0x2A0\naccept_restart = true\n");
        qputenv("KELDRO_BANK", bank.toUtf8());
        // The library is given the first text before the file is replaced, so from then on the
        // file and the bank in use can disagree.
        system.UseBankText(ReadText(bank).toUtf8());
        if (!fileNow.isEmpty()) {
            system.WriteBank(fileNow);
        }
        const Outcome run = RunTool({"watchdog", "0", "test"});
        // Cleared before the checks, because a failing QVERIFY2 returns from the function at once
        // and would leave the variable set for the tests that follow.
        qunsetenv("KELDRO_BANK");
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY(run.err.contains("is a kernel watchdog"));
        QVERIFY(run.err.contains("--let-it-restart"));
        QCOMPARE(keldro::CallCount("WDGStart"), std::size_t{0});
    }

    // A kernel watchdog's status names why the machine last restarted, from
    // its sysfs bootstatus; the device is not opened for it.
    void watchdogStatusNamesTheLastRestart_data()
    {
        QTest::addColumn<QByteArray>("bootstatus"); // empty: no such file
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("this watchdog's")
            << QByteArray("32\n") << "last restart: the last restart was this watchdog's"
            << QByteArray(
                   "{\"flags\":32,\"words\":[\"the last restart was this watchdog\u0027s\"]}");
        // 32801 is 0x8021: 0x20 for this watchdog's restart, 0x1 for overheating, and 0x8000,
        // which has no words of its own and is shown as a number. The restart comes first in the
        // text although its bit is the higher one.
        QTest::newRow("overheated, and unknown flags")
            << QByteArray("32801\n")
            << "last restart: the last restart was this watchdog's; it restarted the machine as "
               "it overheated; other flags 0x8000"
            << QByteArray("{\"flags\":32801,\"words\":[\"the last restart was this "
                          "watchdog\u0027s\",\"it restarted the machine as it overheated\","
                          "\"other flags 0x8000\"]}");
        QTest::newRow("nothing recorded")
            << QByteArray("0\n") << "last restart: no restart recorded by this watchdog"
            << QByteArray(R"({"flags":0,"words":["no restart recorded by this watchdog"]})");
        // The empty value means that the test writes no bootstatus file. The status command must
        // still succeed and give "unknown", or null in JSON, which differs from a recorded 0.
        QTest::newRow("unreadable")
            << QByteArray() << "last restart: unknown" << QByteArray("null");
    }

    void watchdogStatusNamesTheLastRestart()
    {
        QFETCH(QByteArray, bootstatus);
        QFETCH(QString, text);
        QFETCH(QByteArray, json);
        keldrotest::FakeSystem system;
        system.AddWatchdog(0, "0x0");
        if (!bootstatus.isEmpty()) {
            system.Write("sys/class/watchdog/watchdog0/bootstatus", 0, bootstatus);
        }
        system.UseBankText("[[card]]\nwatchdog = \"/dev/watchdog0\"\nbase = 0x2A0\n");
        const Outcome run = RunTool({"watchdog", "0", "status"});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        // The first line is the status byte, 00 as nothing was started. The restart line is added
        // below it, so a script that reads the first line gets the same form as for a simulated
        // card.
        QCOMPARE(run.out, "00\n" + text + "\n");
        const Outcome asJson = RunTool({"watchdog", "0", "status", "--json"});
        const auto line = nlohmann::json::parse(asJson.out.toStdString());
        // Both sides are parsed before they are compared, so the order of keys and the way the
        // apostrophe is escaped do not matter.
        QVERIFY2(line["bootstatus"] == nlohmann::json::parse(json.toStdString()),
                 qPrintable(asJson.out));
        QCOMPARE(keldro::CallCount("WDGStart"), std::size_t{0});
        QCOMPARE(system.Read("dev/watchdog0", 0, 16), QByteArray()); // never opened
    }

    // The default bank's plan passes, and each form of its results is read
    // by the tool made for it.
    void defaultPlanPasses()
    {
        const QString junit = dir_.filePath("default.xml");
        const QString journal = dir_.filePath("default.journal");
        const Outcome tap =
            RunTool({"run", Data("default-bank.toml"), "--junit", junit, "--journal", journal});
        QVERIFY2(tap.status == 0, qPrintable(Shown(tap)));

        const Ran parsed = RunProgram("perl", {"-e", kTapSummary}, tap.out.toUtf8());
        // Ten checks passed, none failed, TAP version 13, no parse errors and no YAML blocks,
        // which come with failures only.
        QVERIFY2(parsed.out.startsWith("10 0 13 0 0\n"), qPrintable(parsed.out + tap.out));
        QVERIFY(tap.out.contains("# \"Sim Relay Output\": card 4 \"Sim Relay Output\", simulated"));
        const QString tapFile = dir_.filePath("default.tap");
        QFile file(tapFile);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(tap.out.toUtf8());
        // Closed by hand because prove reads the file while this object still exists, and text
        // left in the buffer would be missing from it.
        file.close();
        // With --exec cat, prove runs "cat" on the file and takes the output for that of a test
        // script. It checks the stream with the program's own rules and exits with 0 when the
        // tests in it passed.
        const Ran prove = RunProgram("prove", {"--exec", "cat", tapFile});
        QVERIFY2(prove.status == 0, qPrintable(prove.out));

        const Ran valid = RunProgram("xmllint", {"--noout", "--schema", Data("junit.xsd"), junit});
        QVERIFY2(valid.status == 0, qPrintable(valid.out + ReadText(junit)));
        const QString xml = ReadText(junit);
        // As many test cases as the TAP stream has results, so the two forms agree on the number
        // of checks.
        QCOMPARE(xml.count("<testcase "), 10);
        QVERIFY(!xml.contains("<failure"));
        QVERIFY(xml.contains("<property name=\"host\" value=\""));
        QVERIFY(ReadText(journal).contains("WDGStart(3)"));

        // The plan runs a second time for the JSON form. The reset gives it the same registers and
        // the same bank to start from as the first run.
        keldrotest::ResetLibrary();
        const Outcome json = RunTool({"run", Data("default-bank.toml"), "--json"});
        QVERIFY2(json.status == 0, qPrintable(Shown(json)));
        const Ran schema =
            RunProgram("/usr/bin/python3", {"-c", kJsonLinesCheck, QStringLiteral(CARDS_SCHEMA)},
                       json.out.toUtf8());
        // The script validates each non-blank line and counts it, and stops with a traceback at
        // the first that breaks the schema. The exact count thus shows that 15 lines were written
        // and that they are valid.
        QVERIFY2(schema.out == "ok 15\n", qPrintable(schema.out + json.out));
    }

    // Each kind of check, spoiled, fails with what it expected and saw; the
    // TAP parser, the JUnit schema and the JSON schema take the failure.
    void spoiledChecksFail_data()
    {
        QTest::addColumn<QByteArray>("plan");
        QTest::addColumn<QString>("expected");
        // Only the start of the text is compared, since the watchdog row ends in a measured time.
        QTest::addColumn<QString>("seen");

        // Ends inside the check's table, so each row using it has to add no more than the keys of
        // its kind.
        const QByteArray relay = "[[card]]\nnumber = 4\n[[card.check]]\nname = \"spoiled\"\n";
        // Offset 0x20 lies outside the card's port window, the same case as "write outside the
        // window" in registers().
        QTest::newRow("write") << relay + "write = 0x20\nvalue = 1\n"
                               << "a register takes 00000001 at 0x20 (RelOutPortL)"
                               << "no register took the write";
        // The register is 0 after the reset, so 5 is not found. Without a mask in the plan the
        // whole width is compared, hence FFFFFFFF.
        QTest::newRow("read") << relay + "read = 0x14\nexpect = 5\nbar = 2\n"
                              << "00000005 under mask FFFFFFFF at 0x14 (InBAR32)"
                              << "00000000 (00000000 under the mask)";
        // Writing 2 to 0x10 raises two interrupts, one short of three, so the check has to wait
        // out its full 0.2 s before it can fail.
        QTest::newRow("interrupts")
            << relay + "interrupts = 3\nraise = { write = 0x10, value = 2 }\nwithin = 0.2\n"
            << "3 interrupt(s) within 0.2 s of the write 00000002 at 0x10 (RelOutPortL)"
            << "2 interrupt(s)";
        // The first check writes 0 to 0x0B and passes; the second then raises the interrupt with
        // 0x3C where 0x3D is expected. This is the one plan here with a passing check beside the
        // spoiled one.
        QTest::newRow("samples")
            << QByteArray("[[card]]\nnumber = 1\n[[card.check]]\nname = \"unmask\"\nwrite = 0x0B\n"
                          "value = 0\nwidth = 8\n[[card.check]]\nname = \"spoiled\"\n"
                          "samples = [[0, 0, 0], [0, 0x3D, 0]]\n"
                          "raise = { write = 0x05, value = 0x3C, width = 8 }\n")
            << "an interrupt within 5 s with samples 00 00 00  00 3D 00"
            << "an interrupt with samples 00 00 00  00 3C 00";
        // accept_restart = true is needed to get as far as the check, since without it the plan is
        // refused with status 2. The tolerance of 0 ms leaves no room for the measured time to
        // differ from 2000 ms.
        QTest::newRow("watchdog test")
            << QByteArray("[[card]]\nnumber = 3\naccept_restart = true\n[[card.check]]\n"
                          "name = \"spoiled\"\nwatchdog = \"test\"\ntolerance_ms = 0\n")
            << "timed out 2000 ms (within 0 ms) after the last pet"
            << "timed out ";
    }

    void spoiledChecksFail()
    {
        QFETCH(QByteArray, plan);
        QFETCH(QString, expected);
        QFETCH(QString, seen);
        const QString path = WritePlan(plan);
        const QString junit = dir_.filePath("spoiled.xml");

        const Outcome json = RunTool({"run", path, "--json", "--junit", junit});
        QVERIFY2(json.status == 1, qPrintable(Shown(json)));
        QJsonObject failed;
        for (const QJsonObject &line : JsonLines(json.out)) {
            if (line["type"] == "check" && line["name"] == "spoiled") {
                failed = line;
            }
        }
        // If no line for the spoiled check was found, the object is empty and toBool(true) gives
        // true, so the comparison fails here instead of passing on a missing line.
        QCOMPARE(failed["passed"].toBool(true), false);
        QCOMPARE(failed["expected"].toString(), expected);
        QVERIFY2(failed["seen"].toString().startsWith(seen), qPrintable(failed["seen"].toString()));
        const Ran schema =
            RunProgram("/usr/bin/python3", {"-c", kJsonLinesCheck, QStringLiteral(CARDS_SCHEMA)},
                       json.out.toUtf8());
        QVERIFY2(schema.out.startsWith("ok "), qPrintable(schema.out));

        const Ran valid = RunProgram("xmllint", {"--noout", "--schema", Data("junit.xsd"), junit});
        QVERIFY2(valid.status == 0, qPrintable(valid.out));
        const QString xml = ReadText(junit);
        QCOMPARE(xml.count("<failure "), 1);
        QVERIFY(xml.contains("expected: " + expected.toHtmlEscaped()));

        // The first run changed registers and may have left the card's state different, so the TAP
        // run starts afresh to fail in the same way.
        keldrotest::ResetLibrary();
        const Outcome tap = RunTool({"run", path});
        QCOMPARE(tap.status, 1);
        const Ran parsed = RunProgram("perl", {"-e", kTapSummary}, tap.out.toUtf8());
        const QStringList summary = parsed.out.split('\n');
        // One failure, version 13, no parse errors and one YAML block. The passed count in front
        // is left open: it is 1 for the samples plan and 0 for the others.
        QVERIFY2(summary.value(0).endsWith(" 1 13 0 1"), qPrintable(parsed.out + tap.out));
        // The script prints parse errors before the YAML values. As there are none, the line after
        // the counts is the block's expected and seen text joined by " | ".
        QVERIFY2(summary.value(1).startsWith(expected + " | " + seen), qPrintable(parsed.out));
    }

    // The window's port-edition timing test reads the status at base + 4
    // with InPortB: a card listed before the watchdog over the same
    // addresses answers instead, and the check says the watchdog never ran.
    void spoiledWatchdogCheckFails()
    {
#if defined(KELDRO_BAR_EDITION)
        QSKIP("the BAR edition reads the status through the card itself");
#else
        // Both cards have base 0x2A0 and the first in the list answers InPortB, so the status read
        // finds a 0 bit although WDGStart went to the second card, Timer, by its own number.
        keldro::UseBank(keldrotest::MakeBank({keldrotest::MakeCard("Shadow", 0x1B40, 0x2A0),
                                              keldrotest::MakeCard("Timer", 0x3F80, 0x2A0)}));
        const QString path = WritePlan("[[card]]\nname = \"Timer\"\n[[card.check]]\n"
                                       "name = \"spoiled\"\nwatchdog = \"check\"\n");
        const QString junit = dir_.filePath("watchdog.xml");
        const Outcome run = RunTool({"run", path, "--junit", junit});
        QVERIFY2(run.status == 1, qPrintable(Shown(run)));
        QVERIFY(run.out.contains("not ok 1 - \"Timer\": spoiled"));
        QVERIFY(run.out.contains("seen: \"the status bit reads 0 right after WDGStart\""));
        QCOMPARE(keldro::CallCount("WDGStop"), std::size_t{1}); // stopped all the same
        QVERIFY(ReadText(junit).contains("<failure "));
#endif
    }

    // A plan that cannot be read names its file and line and runs nothing.
    void planErrors_data()
    {
        QTest::addColumn<QByteArray>("plan");
        // File name and line number as the message begins them. A fault in one key names that
        // key's line, while a fault of the check as a whole names its [[card.check]] line, which
        // is 3 after the two lines of the card.
        QTest::addColumn<QString>("where");
        // An empty text accepts whatever the TOML parser says, so these rows depend on the
        // position alone.
        QTest::addColumn<QString>("what");

        const QByteArray card = "[[card]]\nnumber = 4\n";
        QTest::newRow("TOML syntax") << card + "[[card.check]\nname = \"x\"\n"
                                     << "plan.toml:3:"
                                     << "";
        QTest::newRow("unknown key") << card + "[[card.check]]\nname = \"x\"\nread = 0\n"
                                               "expect = 0\nadress = 4\n"
                                     << "plan.toml:7:"
                                     << "unknown key 'adress'";
        QTest::newRow("two kinds") << card + "[[card.check]]\nname = \"x\"\nread = 0\n"
                                             "write = 0\n"
                                   << "plan.toml:3:"
                                   << "exactly one of";
        QTest::newRow("no name") << card + "[[card.check]]\nread = 0\nexpect = 0\n"
                                 << "plan.toml:3:"
                                 << "has no 'name'";
        QTest::newRow("width") << card + "[[card.check]]\nname = \"x\"\nread = 0\nexpect = 0\n"
                                         "width = 12\n"
                               << "plan.toml:7:"
                               << "'width' must be 8, 16 or 32";
        QTest::newRow("misaligned") << card + "[[card.check]]\nname = \"x\"\nread = 2\n"
                                              "expect = 0\n"
                                    << "plan.toml:5:"
                                    << "not a multiple of 4";
        // The width comes after the value in the file, yet sets the value's limit: 0x100 needs
        // nine bits and 8 are given. The error still names the value's own line, 6.
        QTest::newRow("value too wide")
            << card + "[[card.check]]\nname = \"x\"\nwrite = 0\nvalue = 0x100\nwidth = 8\n"
            << "plan.toml:6:"
            << "'value' must be an integer from 0 to 0xFF";
        // The card has number = 3, a simulated watchdog, and the plan must accept the restart all
        // the same before a "test" is allowed.
        QTest::newRow("restart not accepted")
            << QByteArray(
                   "[[card]]\nnumber = 3\n[[card.check]]\nname = \"t\"\nwatchdog = \"test\"\n")
            << "plan.toml:3:"
            << "must say accept_restart = true";
        QTest::newRow("watchdog check on a generic card")
            << card + "[[card.check]]\nname = \"w\"\nwatchdog = \"check\"\n"
            << "plan.toml:3:"
            << "is not a watchdog card";
        QTest::newRow("more groups than the card")
            << QByteArray("[[card]]\nnumber = 0\n[[card.check]]\nname = \"s\"\n"
                          "samples = [[0, 0, 0], [0, 0, 0]]\n")
            << "plan.toml:3:"
            << "expects 2 groups, card 0 has 1";
        // The address lacks the leading domain: "0000:00:04.0" is the full form.
        QTest::newRow("bad PCI address")
            << QByteArray("[[card]]\npci = \"00:04.0\"\n") << "plan.toml:2:"
            << "is not a PCI address";
        // This fault belongs to the whole file, so no line number is expected after the name.
        QTest::newRow("no card") << QByteArray("bank = \"x.toml\"\n") << "plan.toml:"
                                 << "the plan has no [[card]]";
        // Inputs that took the TOML parser to undefined behaviour or an abort.
        QTest::newRow("non-ASCII outside a string") << card + "\xC3\xA9 = 1\n"
                                                    << "plan.toml:3:"
                                                    << "";
        // The C++ literal puts a backslash directly before the two bytes of the non-ASCII
        // character, an escape TOML does not know.
        QTest::newRow("non-ASCII after an escape")
            << card + "[[card.check]]\nname = \"\\\xC3\xA9\"\n"
            << "plan.toml:4:"
            << "";
        QTest::newRow("non-ASCII in what a bad value makes no string")
            << card + "[[card.check]]\nname = 1x'\xC3\xA9\t'\n"
            << "plan.toml:4:"
            << "";
        // The whole file is these two characters. The message must come from the tool in its own
        // words, with status 2, and the process must go on to the next row.
        QTest::newRow("table header cut short") << QByteArray("[=") << "plan.toml:"
                                                << "not TOML that can be read";
        QTest::newRow("table header cut short after a card") << card + "[=\n"
                                                             << "plan.toml:"
                                                             << "not TOML that can be read";
    }

    void planErrors()
    {
        QFETCH(QByteArray, plan);
        QFETCH(QString, where);
        QFETCH(QString, what);
        const QString path = WritePlan(plan);
        // Cleared here so that the last check judges this run alone.
        keldro::ClearJournal();
        const Outcome run = RunTool({"run", path});
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        // filePath() joins the folder and "plan.toml:3:" as if that were a file name, which gives
        // the full path followed by the line, just as the message begins.
        QVERIFY2(run.err.contains(dir_.filePath(where)), qPrintable(run.err));
        QVERIFY2(run.err.contains(what), qPrintable(run.err));
        // Not even the TAP version line may appear, since a reader would take it for the start of
        // a run.
        QCOMPARE(run.out, "");
        QVERIFY(!AnyCallBeyondQueries());
    }

    void planOfAMissingFileOrCard()
    {
        Outcome run = RunTool({"run", dir_.filePath("none.toml")});
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.contains(dir_.filePath("none.toml") + ": cannot read the file"));

        // The file is good TOML and a valid plan, so it is read in full. What fails is the search
        // for the card, before the first check.
        const QString path = WritePlan("[[card]]\nname = \"Nope\"\n[[card.check]]\nname = \"r\"\n"
                                       "read = 0\nexpect = 0\n");
        keldro::ClearJournal();
        run = RunTool({"run", path});
        QCOMPARE(run.status, 2);
        QVERIFY2(run.err.contains("the plan's card \"Nope\" (line 1) is not in the simulated "
                                  "default bank"),
                 qPrintable(run.err));
        QVERIFY(!AnyCallBeyondQueries());
    }

    // A plan that is not a regular file is refused before it is opened: a
    // FIFO would hold the run up for good, a device may act on an open.
    // The FIFO's writer stands by to feed a plan that runs to whatever
    // opens it, and stops once the run is over.
    void planThatIsNotARegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::newRow("a FIFO") << "fifo"
                                << "not a regular file but a FIFO; not opened";
        QTest::newRow("a link to a device node")
            << "device"
            << "not a regular file but a character device; not opened";
    }

    void planThatIsNotARegularFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        const QString path = dir_.filePath("odd-plan.toml");
        // The rows share the path, and both mkfifo and symlink fail when something is already
        // there.
        QFile::remove(path);
        const QByteArray name = QFile::encodeName(path);
        // Read by the writer's thread and set by this one, hence atomic.
        std::atomic<bool> over = false;
        std::thread writer;
        if (kind == "fifo") {
            QCOMPARE(mkfifo(name.constData(), 0600), 0);
            // If the tool did open the FIFO, it would receive a complete plan whose write to 0x14
            // shows in the journal. The test then fails on its checks, where without a writer it
            // would hang.
            writer = std::thread([&] {
                // Opens only once a reader has: a writer never blocks here.
                while (!over) {
                    // With O_NONBLOCK, opening a FIFO for writing fails while it has no reader, so
                    // the loop tries again and can still notice that the run is over.
                    const int fd = open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        const QByteArray plan = "[[card]]\nnumber = 4\n[[card.check]]\n"
                                                "name = \"r\"\nwrite = 0x14\nvalue = 0\n";
                        [[maybe_unused]] const ssize_t wrote =
                            write(fd, plan.constData(), static_cast<std::size_t>(plan.size()));
                        close(fd);
                        // One plan is enough. Closing the descriptor gives the reader its end of
                        // file.
                        return;
                    }
                    std::this_thread::yield();
                }
            });
        } else {
            // The path is a link to a regular-looking name, and the fault must describe what it
            // leads to, a character device.
            QCOMPARE(symlink("/dev/null", name.constData()), 0);
        }
        keldro::ClearJournal();
        const Outcome run = RunTool({"run", path});
        // Set before join(): in the good case no reader ever came, so the thread is still in its
        // loop and ends only through this flag.
        over = true;
        // The row with the device has no thread. The join comes before the checks because a
        // failing one returns from the function, and destroying a thread that is still joinable
        // ends the process.
        if (writer.joinable()) {
            writer.join();
        }
        QFile::remove(path);
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY2(run.err.contains(path + ": " + fault), qPrintable(run.err));
        QVERIFY(!AnyCallBeyondQueries());
    }

    // The folders on the way to a plan are not the bank's concern: a CI
    // workspace open to its group runs its plans.
    void planInAFolderOpenToItsGroup()
    {
        const QString shared = dir_.filePath("workspace");
        QVERIFY(QDir().mkpath(shared));
        // Set with chmod because the mode from mkpath depends on the umask of whoever runs the
        // tests. The same holds for the file's 0664 below.
        QCOMPARE(chmod(QFile::encodeName(shared).constData(), 0775), 0);
        const QString path = shared + "/plan.toml";
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[[card]]\nnumber = 4\n[[card.check]]\nname = \"w\"\nwrite = 0x14\n"
                   "value = 0\n");
        file.close();
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0664), 0);
        const Outcome run = RunTool({"run", path});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
    }

    // A report or journal file is not written through a final link, nor
    // over a file already in a folder others can write, where another user
    // could have put it; the refusal comes before any card is touched.
    void reportFilesAreNotFollowed_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        for (const QString option : {"--junit", "--journal"}) {
            QTest::addRow("%s to a link", qPrintable(option))
                << option << "link"
                << "it is a symbolic link, not followed";
            QTest::addRow("%s over a file in a folder open to all", qPrintable(option))
                << option << "shared"
                << "it is already there, in folder";
        }
    }

    void reportFilesAreNotFollowed()
    {
        QFETCH(QString, option);
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        // A folder for this row alone, as the rows leave links, a shared folder and reports under
        // the same names.
        QTemporaryDir here;
        QString victim = here.filePath("victim.txt");
        QString report = here.filePath("report");
        const QByteArray kept = "not to be overwritten\n";
        // The report path is a link to a file with known text. Written through, the link would
        // replace that text.
        if (kind == "link") {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kept);
            file.close();
            QCOMPARE(symlink(QFile::encodeName(victim).constData(),
                             QFile::encodeName(report).constData()),
                     0);
        } else {
            const QString shared = here.filePath("shared");
            QVERIFY(QDir().mkpath(shared));
            // 01777 is open to all with the sticky bit, the mode /tmp commonly has. The sticky bit
            // must not be enough to make the existing file acceptable.
            QCOMPARE(chmod(QFile::encodeName(shared).constData(), 01777), 0);
            // Here the report itself is the existing file, so the same check for kept text below
            // serves both kinds.
            report = victim = shared + "/report";
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kept);
        }
        // --junit goes with a plan and --journal is tried on a single write. Both commands would
        // touch a card if the refusal came too late.
        const QStringList command = option == "--junit"
                                        ? QStringList{"run", Data("default-bank.toml")}
                                        : QStringList{"write", "4", "14", "0"};
        keldro::ClearJournal();
        const Outcome run = RunTool(command + QStringList{option, report});
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY2(run.err.contains(report) && run.err.contains(fault), qPrintable(run.err));
        // The message also has to say what the user can do about it.
        QVERIFY(run.err.contains("fix: "));
        QCOMPARE(ReadText(victim).toUtf8(), kept);
        QVERIFY(!AnyCallBeyondQueries());

        // A new file in that folder is the command's own, and written.
        const QString fresh = QFileInfo(victim).path() + "/fresh";
        // The counterpart to the refusal: the same command in the same folder, with a name not yet
        // taken, succeeds and writes its file. So the existing file was the reason, not the
        // folder.
        const Outcome ran = RunTool(command + QStringList{option, fresh});
        QVERIFY2(ran.status == 0, qPrintable(Shown(ran)));
        QVERIFY(!ReadText(fresh).isEmpty());
    }

    // A wait another thread holds makes the card busy: the run stops with
    // status 2, and TAP says why.
    void planOnABusyCard()
    {
        // Holds the card from outside the run, as in waitOnABusyCard. The plan's first check needs
        // a wait of its own and cannot have it.
        auto held = std::async(std::launch::async, [] { return WaitForIRQ(kGeneric); });
        QTRY_VERIFY_WITH_TIMEOUT(keldro::WaitPending(kGeneric), kPatienceMs);
        const QString path = WritePlan("[[card]]\nnumber = 4\n[[card.check]]\nname = \"i\"\n"
                                       "interrupts = 1\nraise = { write = 0x10, value = 1 }\n"
                                       "[[card.check]]\nname = \"r\"\nread = 0\nexpect = 0\n");
        const QString junit = dir_.filePath("busy.xml");
        const Outcome run = RunTool({"run", path, "--junit", junit});
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY(run.out.contains("Bail out! card 4 is busy"));
        QCOMPARE(keldro::CallCount("RelOutPortL"), std::size_t{0}); // nothing raised
        // Both checks count as skipped: the one that found the card busy and the one after it that
        // was not reached. Neither is a failure of the card.
        QCOMPARE(ReadText(junit).count("<skipped "), 2);
        const Ran valid = RunProgram("xmllint", {"--noout", "--schema", Data("junit.xsd"), junit});
        QVERIFY2(valid.status == 0, qPrintable(valid.out));
        // Releases the held wait, which returns 0, so that its thread can end before the future is
        // destroyed.
        QCOMPARE(AbortRequest(kGeneric), 1u);
        QCOMPARE(held.get(), 0u);
    }

    // The Device Serial Number among the extended capabilities.
    // Whatever a check's name, a card's name or the plan's path holds, each
    // form of the results is what its reader takes: PyYAML and TAP::Parser
    // the YAML of a failure, xmllint the JUnit file, Python the JSON Lines.
    void resultsHoldOnlyWhatTheirFormatsAllow()
    {
        // FF, C0 and AF are not valid UTF-8 here, while 7F is a valid control character. The three
        // must become three replacement characters and 7F must stay.
        keldro::UseBank(keldrotest::MakeBank(
            {keldrotest::MakeCard("Relay \xFF\xC0\xAF\x7F end", 0x1B40, 0x380)}));
        // Kept as bytes in a std::string. A QString cannot carry the lone FF in the file name,
        // which is also why RunToolBytes is used in this test.
        const std::string plan = dir_.path().toStdString() + "/plan-\xFF.toml";
        {
            std::ofstream file(plan, std::ios::trunc);
            // The doubled backslashes reach the file as TOML escapes, so the plan itself is plain
            // ASCII and the odd characters come into being when it is read. The braces around this
            // block close the file before the run.
            file << "[[card]]\nnumber = 0\n[[card.check]]\n"
                    "name = \"odd \\u007F \\u0085 \\uFFFE \\uFFFF \\u0001 \\u2028 \\U0001F600 "
                    "# end\"\nwrite = 0x20\nvalue = 1\n";
        }
        // The check's name as Python's ascii() prints it, quotes included. TAP and JSON can both
        // carry these characters, so one text serves for the two.
        const QString checkName = R"('odd \x7f \x85 \ufffe \uffff \x01 \u2028 \U0001f600 # end')";

        const Outcome tap = keldrotest::RunToolBytes({"run", plan});
        QVERIFY2(tap.status == 1, qPrintable(Shown(tap)));
        // Fed with the raw bytes. Going through a QString would replace bytes that are not UTF-8
        // and hide the fault the strict reader is there to find.
        const Ran yaml = RunProgram("/usr/bin/python3", {"-c", kYamlBlocks}, tap.rawOut);
        // The message holds the name in single quotes, so ascii() puts double quotes round the
        // whole.
        QCOMPARE(yaml.out, R"("check )" + checkName + R"( failed")" + "\n");
        const Ran parsed = RunProgram("perl", {"-e", kTapSummary}, tap.rawOut);
        QVERIFY2(parsed.out.startsWith("0 1 13 0 1\n"), qPrintable(parsed.out + tap.out));

        keldrotest::ResetLibrary();
        // The bank is set again after the reset, so the JSON run meets the same card name as the
        // TAP run.
        keldro::UseBank(keldrotest::MakeBank(
            {keldrotest::MakeCard("Relay \xFF\xC0\xAF\x7F end", 0x1B40, 0x380)}));
        const std::string junit = dir_.filePath("odd.xml").toStdString();
        const Outcome json = keldrotest::RunToolBytes({"run", plan, "--json", "--junit", junit});
        QVERIFY2(json.status == 1, qPrintable(Shown(json)));
        const Ran names = RunProgram("/usr/bin/python3", {"-c", kJsonNames}, json.rawOut);
        // In the order of the stream: the plan's path from the run line, the card's name, the
        // check's name.
        QCOMPARE(names.out, QString("'plan-\\ufffd.toml'\n"
                                    "'Relay \\ufffd\\ufffd\\ufffd\\x7f end'\n") +
                                checkName + "\n");
        // A second reader that takes the whole of each line, where the script above looks at the
        // names alone.
        const Ran tool =
            RunProgram("/usr/bin/python3", {"-m", "json.tool", "--json-lines"}, json.rawOut);
        QVERIFY2(tool.status == 0, qPrintable(tool.out));

        const Ran valid = RunProgram(
            "xmllint", {"--noout", "--schema", Data("junit.xsd"), QString::fromStdString(junit)});
        QVERIFY2(valid.status == 0, qPrintable(valid.out));
        const QString xml = ReadText(QString::fromStdString(junit));
        // XML 1.0 has no place for U+FFFE, U+FFFF and U+0001, even escaped, so these three become
        // U+FFFD. 7F, U+0085, U+2028 and the character beyond 16 bits are allowed and stay as they
        // are.
        QVERIFY2(
            xml.contains(QString::fromUtf8("name=\"odd \x7F \xC2\x85 \xEF\xBF\xBD \xEF\xBF\xBD "
                                           "\xEF\xBF\xBD \xE2\x80\xA8 \xF0\x9F\x98\x80 # end\"")),
            qPrintable(xml));

        // A bank path that is not UTF-8, in a command's JSON.
        const Outcome check =
            keldrotest::RunToolBytes({"check", dir_.path().toStdString() + "/\xFF.toml", "--json"});
        // Which of the two statuses comes is not the point here. The JSON has to be written and
        // readable although the bank's path is not UTF-8.
        QVERIFY2(check.status == 1 || check.status == 2, qPrintable(Shown(check)));
        QVERIFY(check.rawOut.contains("\xEF\xBF\xBD.toml"));
        const Ran checkJson =
            RunProgram("/usr/bin/python3", {"-m", "json.tool", "--json-lines"}, check.rawOut);
        QVERIFY2(checkJson.status == 0, qPrintable(checkJson.out + check.out));
        std::remove(plan.c_str()); // a name QTemporaryDir cannot remove
    }

    // A card that will not abort the plan's wait stops the run (status 2)
    // with the reason, before the next check; the wait it leaves blocked
    // writes into nothing of the run's once it ends.
    void planStopsWhenTheAbortIsRefused()
    {
        QVERIFY(keldro::sim::SetAbortRefused(kGeneric, true));
        // No raise is given, so no interrupt comes and the check times out after 0.01 s. It then
        // has to abort its wait, which the card refuses.
        const QString path = WritePlan("[[card]]\nnumber = 4\n[[card.check]]\nname = \"i\"\n"
                                       "interrupts = 1\nwithin = 0.01\n"
                                       "[[card.check]]\nname = \"r\"\nread = 0\nexpect = 0\n");
        const Outcome run = RunTool({"run", path});
        QVERIFY2(run.status == 2, qPrintable(Shown(run)));
        QVERIFY2(run.out.contains("Bail out! card 4 refused AbortRequest: its wait is still "
                                  "pending"),
                 qPrintable(run.out));
        // Neither check may have a result. As "not ok 1" also contains "ok 1", this rules out
        // failures as well as passes.
        QVERIFY2(!run.out.contains("ok 1") && !run.out.contains("ok 2"), qPrintable(run.out));
        QVERIFY(keldro::WaitPending(kGeneric));

        // The raise ends the blocked wait; its thread records the interrupt
        // in state of its own, which ASan watches here.
        QVERIFY(keldro::sim::SetAbortRefused(kGeneric, false));
        // Writing 1 to 0x10 raises one interrupt. The run has long returned by now, so the blocked
        // thread must not touch what belonged to it.
        RelOutPortL(kGeneric, 0x10, 1);
        // Waits for that thread's wait to finish before the test ends, so it does not meet the
        // reset before the next one.
        QTRY_VERIFY_WITH_TIMEOUT(!keldro::WaitPending(kGeneric), kPatienceMs);
    }

    void serialNumber_data()
    {
        QTest::addColumn<std::vector<uint8_t>>("config");
        QTest::addColumn<QString>("serial");

        // The low half of the number is at 4 bytes after the header and the high half at 8. The
        // text starts with the highest byte, so 12345678 comes before 9abcdef0.
        QTest::newRow("first capability")
            << ConfigWith({{0x100, Capability(3, 0)}, {0x104, 0x9abcdef0}, {0x108, 0x12345678}})
            << "12-34-56-78-9a-bc-de-f0";
        // The list is followed from 0x100 to 0x148 to 0x200, and the number is read relative to
        // the last of these, at 0x204 and 0x208.
        QTest::newRow("after two others") << ConfigWith({{0x100, Capability(1, 0x148)},
                                                         {0x148, Capability(0xB, 0x200)},
                                                         {0x200, Capability(3, 0)},
                                                         {0x204, 0x00000001},
                                                         {0x208, 0xFF000000}})
                                          << "ff-00-00-00-00-00-00-01";
        QTest::newRow("none listed") << ConfigWith({{0x100, Capability(1, 0)}}) << "";
        QTest::newRow("no extended space") << ConfigWith({}) << "";
        // All ones is what a config read gives when nothing answers. It must not be followed as a
        // header whose next offset is 0xFFF.
        QTest::newRow("all ones") << ConfigWith({{0x100, 0xFFFFFFFF}}) << "";
        // Shorter than the 0x100 bytes before the extended space, so the search must stop before
        // its first read.
        QTest::newRow("only 64 bytes readable") << ConfigWith({}, 64) << "";
        // The two headers point at each other and neither has id 3, so the search has to end by a
        // limit of its own.
        QTest::newRow("a loop") << ConfigWith({{0x100, Capability(1, 0x140)},
                                               {0x140, Capability(2, 0x100)}})
                                << "";
        // The space ends at 0x200 and the capability starts at 0x1F8. Header and low half fit, but
        // the high half would begin at 0x200, just past the end.
        QTest::newRow("cut short")
            << ConfigWith({{0x100, Capability(1, 0x1F8)}, {0x1F8, Capability(3, 0)}}, 0x200) << "";
    }

    void serialNumber()
    {
        QFETCH(std::vector<uint8_t>, config);
        QFETCH(QString, serial);
        const std::optional<uint64_t> found = keldrocards::DeviceSerialNumber(config);
        // A number not found becomes an empty string, so an empty column in the rows stands for
        // "none".
        QCOMPARE(found ? QString::fromStdString(keldrocards::SerialText(*found)) : QString(),
                 serial);
    }

    // A run on a stand-in PCI card records its address, IDs and serial
    // number as read from its config file.
    void planRecordsThePciIdentity()
    {
        keldrotest::FakeSystem system;
        const QString address = "0000:00:04.0";
        system.AddPci(address, 0x1234, 0x11e8, {{0xfe000000, 0x1000, false}});
        system.AddRegion(address, 0, 0x1000);
        // Extends the config file with zeros from byte 64 to 4096, the size that includes the
        // extended space in which the serial number is looked for.
        system.Write("sys/bus/pci/devices/" + address + "/config", 64, QByteArray(4096 - 64, '\0'));
        const std::vector<uint8_t> dsn =
            ConfigWith({{0x100, Capability(3, 0)}, {0x104, 0x44332211}, {0x108, 0x88776655}});
        // Copies just the 12 bytes of the capability, header and two halves, out of the helper's
        // buffer. Writing the whole buffer would put zeros over the card's IDs at the start of the
        // file.
        system.Write("sys/bus/pci/devices/" + address + "/config", 0x100,
                     QByteArray(reinterpret_cast<const char *>(dsn.data()) + 0x100, 12));
        // The bytes ED 00 00 01 read as a little-endian 32-bit value give 0x010000ED, which the
        // plan's first check expects.
        system.Write("sys/bus/pci/devices/" + address + "/resource0", 0,
                     QByteArray::fromHex("ed000001"));
        // A conventional PCI card: 256 bytes of config space, no serial number.
        const QString conventional = "0000:00:05.0";
        system.AddPci(conventional, 0x1234, 0x11e8, {{0xfe100000, 0x1000, false}});
        system.AddRegion(conventional, 0, 0x1000);
        system.Write("sys/bus/pci/devices/" + conventional + "/config", 64,
                     QByteArray(256 - 64, '\0'));
        const QString bank = system.WriteBank(
            "[[card]]\npci = \"0000:00:04.0\"\nbase = 0x2000\nports = \"bar0\"\n"
            "interrupts = \"none\"\n[[card]]\npci = \"0000:00:05.0\"\nbase = 0x3000\n"
            "ports = \"bar0\"\ninterrupts = \"none\"\n");
        // The plan names its own bank file, so the run uses the two PCI cards and not the
        // simulated default bank, and picks them by address.
        const QString path = WritePlan(
            "bank = \"" + bank.toUtf8() +
            "\"\n[[card]]\npci = \"0000:00:04.0\"\n[[card.check]]\n"
            "name = \"identification\"\nread = 0\nexpect = 0x010000ED\n"
            "[[card]]\npci = \"0000:00:05.0\"\n[[card.check]]\nname = \"zero\"\nread = 0\n"
            "expect = 0\n");
        const QString junit = dir_.filePath("pci.xml");
        const Outcome run = RunTool({"run", path, "--json", "--junit", junit});
        QVERIFY2(run.status == 0, qPrintable(Shown(run)));
        QList<QJsonObject> identities;
        for (const QJsonObject &line : JsonLines(run.out)) {
            if (line["type"] == "card") {
                identities.append(line["identity"].toObject());
            }
        }
        // One entry for each card of the plan, in the plan's order: the first has the extended
        // space, the second has not.
        QCOMPARE(identities.size(), 2);
        const QJsonObject identity = identities[0];
        QVERIFY(identities[1]["serial"].isNull());
        // The null serial comes with its reason, so a reader can tell a card that cannot have a
        // number from one whose number was not found.
        QCOMPARE(identities[1]["serial_note"].toString(),
                 "the card has no extended config space (a conventional PCI card)");
        QCOMPARE(identity["kind"].toString(), "pci");
        QCOMPARE(identity["pci_address"].toString(), address);
        QCOMPARE(identity["vendor"].toString(), "0x1234");
        QCOMPARE(identity["device"].toString(), "0x11e8");
        // The high half 0x88776655 is first and the low half 0x44332211 after it.
        QCOMPARE(identity["serial"].toString(), "88-77-66-55-44-33-22-11");
        QVERIFY(ReadText(junit).contains(
            "<property name=\"pci.serial\" value=\"88-77-66-55-44-33-22-11\"/>"));
        const Ran schema =
            RunProgram("/usr/bin/python3", {"-c", kJsonLinesCheck, QStringLiteral(CARDS_SCHEMA)},
                       run.out.toUtf8());
        QVERIFY2(schema.out.startsWith("ok "), qPrintable(schema.out + run.out));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(CallsTests)
#include "CallsTests.moc"
