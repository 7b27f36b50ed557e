// Bank files: what a good one gives, and the one-line message a bad one gives.
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

// A bank file in a directory of its own that goes away with the fixture.
class BankFileFixture
{
public:
    // Gives the path, good only as long as the fixture lives. The QFile closes on return, which
    // flushes its buffer, so the reader called next finds the whole text. A second call on the
    // same fixture overwrites the first file.
    QString Write(const QByteArray &text)
    {
        const QString path = dir_.filePath("bank.toml");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            qFatal("cannot write %s", qPrintable(path));
        }
        return path;
    }

private:
    QTemporaryDir dir_;
};

} // namespace

// Qt Test runs each private slot here as a test, apart from init and the slots ending in _data;
// those supply rows, and the slot of the same name runs once for each. The tests of refused files
// compare the reader's messages word for word, so a change of wording there needs the same change
// here.
class BankFileTests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and again before each data row, so a bank put
    // in use by loadedBankIsServed does not carry over without a reset in between.
    void init() { keldrotest::ResetLibrary(); }

    // The values sit on the limits: 65536 is the largest card_count accepted, 4294967295 is
    // 0xFFFFFFFF written in decimal, and base 0 is the lowest. The count stays 65536 although the
    // file lists two cards, since it is held apart from the list.
    void goodFile()
    {
        BankFileFixture fixture;
        const QString path = fixture.Write(R"(# A test bank
card_count = 65536

[[card]]
name = "Relé Ausgang"
device = 0x4A10
base = 0x2C0

[[card]]
name = "Broken"
device = 4294967295
base = 0
query_fails = true
name_size = 300
)");
        std::string error;
        const auto bank = keldro::LoadBankFile(path.toStdString(), error);
        QVERIFY2(bank, error.c_str());
        QCOMPARE(bank->reportedCardCount, std::optional<int32_t>(65536));
        QCOMPARE(bank->cards.size(), std::size_t{2});

        const keldro::CardSetup &first = bank->cards[0];
        QCOMPARE(QString::fromStdString(first.name), QString::fromUtf16(u"Relé Ausgang"));
        QCOMPARE(first.deviceId, 0x4A10u);
        QCOMPARE(first.base, 0x2C0u);
        // Fault keys the table leaves out stay off, and the name size has no value at all, which
        // is not the same as a size of 0.
        QVERIFY(!first.faults.queryFails);
        QVERIFY(!first.faults.reportedNameSize);

        const keldro::CardSetup &second = bank->cards[1];
        QCOMPARE(second.deviceId, 0xFFFFFFFFu);
        QCOMPARE(second.base, 0u);
        QVERIFY(second.faults.queryFails);
        // 300 is taken as written, though the name "Broken" has six characters and a name may have
        // at most 255: the size is not checked against the name.
        QCOMPARE(second.faults.reportedNameSize, std::optional<uint32_t>(300));
    }

    // Non-ASCII text reads as written wherever TOML allows it: in comments,
    // in literal strings, and in multi-line strings after a line-ending
    // backslash, where the parser looks for whitespace to skip.
    void nonAsciiText()
    {
        BankFileFixture fixture;
        // In the first name the parser drops the backslash, the line end and the four spaces after
        // it, so the one space before the backslash is what parts the words. The second is a
        // literal string and keeps its backslash. In the third, the line feed right after the
        // opening quotes is dropped, the later backslash and line feed stay, and of the five
        // closing quotes the first two belong to the name.
        const QString path = fixture.Write("# Ämter und Ћ\n"
                                           "[[card]]\n"
                                           "name = \"\"\"Relé \\\n"
                                           "    Ћ Ausgang\"\"\"\n"
                                           "device = 0x1B40\n"
                                           "base = 0x300\n"
                                           "[[card]]\n"
                                           "name = 'Ћ\\ wörtlich'\n"
                                           "device = 0x1B40\n"
                                           "base = 0x320\n"
                                           "[[card]]\n"
                                           "name = '''\nZwei \"Zeilen\" \\\nund é'''''\n"
                                           "device = 0x1B40\n"
                                           "base = 0x340\n");
        std::string error;
        const auto bank = keldro::LoadBankFile(path.toStdString(), error);
        QVERIFY2(bank, error.c_str());
        QCOMPARE(bank->cards.size(), std::size_t{3});
        QCOMPARE(QString::fromStdString(bank->cards[0].name),
                 QString::fromUtf16(u"Relé Ћ Ausgang"));
        QCOMPARE(QString::fromStdString(bank->cards[1].name), QString::fromUtf16(u"Ћ\\ wörtlich"));
        QCOMPARE(QString::fromStdString(bank->cards[2].name),
                 QString::fromUtf16(u"Zwei \"Zeilen\" \\\nund é''"));
    }

    void emptyFileIsAnEmptyBank()
    {
        BankFileFixture fixture;
        std::string error;
        // An empty file must give a bank without cards, not a missing bank, which is how the
        // reader reports failure.
        const auto bank = keldro::LoadBankFile(fixture.Write("").toStdString(), error);
        QVERIFY2(bank, error.c_str());
        QVERIFY(bank->cards.empty());
        QVERIFY(!bank->reportedCardCount);
    }

    // Each bad file yields one line: "libKELDRO: <file>:<line>: <fault>".
    void badFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("fault");
        const QByteArray card = "[[card]]\nname = \"A\"\ndevice = 0x4A10\nbase = 0x2C0\n";
        const QString range = "must be an integer from 0 to 0xFFFFFFFF";
        // An empty fault means that the wording is the parser's own; badFile then checks the file,
        // the line and that some text follows.
        auto row = [](const char *name, const QByteArray &text, int line, const QString &fault) {
            QTest::newRow(name) << text << line << fault;
        };

        row("syntax error", card + "name_size = \"unterminated\n", 5, QString());
        row("duplicate key", card + "base = 0x300\n", 5, QString());
        row("unknown key", "colour = 1\n" + card, 1, "unknown key 'colour'");
        row("unknown card key", card + "adress = 0x300\n", 5, "unknown key 'adress' in [[card]]");
        row("base not an integer", "[[card]]\nname = \"A\"\ndevice = 0x4A10\nbase = \"0x2C0\"\n", 4,
            "'base' " + range);
        row("negative device", "[[card]]\nname = \"A\"\ndevice = -1\nbase = 0\n", 3,
            "'device' " + range);
        // 0x1_0000_0000 is 4294967296, one past the range. TOML integers have 64 bits, so the
        // parser accepts it and the reader's range check has to refuse it; cut to 32 bits it would
        // pass as device 0.
        row("device past 32 bits", "[[card]]\nname = \"A\"\ndevice = 0x1_0000_0000\nbase = 0\n", 3,
            "'device' " + range);
        row("name size negative", card + "name_size = -1\n", 5, "'name_size' " + range);
        row("query_fails not a boolean", card + "query_fails = 1\n", 5,
            "'query_fails' must be true or false");
        // The lower limit is that of int32_t, the type that holds the count. The rows step just
        // outside on both sides, with 65537 and -2147483649, and 1.0 is refused although its value
        // is whole.
        const QString countRange = "'card_count' must be an integer from -2147483648 to 65536";
        row("card count past the largest bank", "card_count = 65537\n", 1, countRange);
        row("card count no program could hold", "card_count = 2000000000\n", 1, countRange);
        row("card count past 32 bits", "card_count = -2147483649\n", 1, countRange);
        row("card count a float", "card_count = 1.0\n", 1, countRange);
        row("empty name", "[[card]]\nname = \"\"\ndevice = 1\nbase = 0\n", 2,
            "'name' must be a string of 1 to 255 characters");
        row("name too long",
            "[[card]]\nname = \"" + QByteArray(256, 'x') + "\"\ndevice = 1\nbase = 0\n", 2,
            "'name' must be a string of 1 to 255 characters");
        row("name not a string", "[[card]]\nname = 5\ndevice = 1\nbase = 0\n", 2,
            "'name' must be a string of 1 to 255 characters");
        row("missing base, second card", card + "\n[[card]]\nname = \"B\"\ndevice = 0x4A10\n", 6,
            "[[card]] has no 'base'");
        row("missing name", "[[card]]\ndevice = 1\nbase = 0\n", 1, "[[card]] has no 'name'");
        row("missing device", "[[card]]\nname = \"A\"\nbase = 0\n", 1, "[[card]] has no 'device'");
        row("card not a table list", "card = 5\n", 1,
            "'card' must be a list of tables, each written [[card]]");
        row("control characters in a key shown as '?'", "\"a\\tb\\u0001\" = 1\n", 1,
            "unknown key 'a?b?'");
        row("non-ASCII outside a string", "[[card]]\nname = \"A\"\nbase = 0\ndevice = Ћ1\n", 4,
            QString());
        row("non-ASCII in what a bad value makes no string",
            "[[card]]\nname = \"A\"\nbase = 0\ndevice = 1x'\xC3\xA9\t'\n", 4, QString());
        row("non-ASCII escaped", "[[card]]\nname = \"\\é\"\ndevice = 1\nbase = 0\n", 2, QString());
        // The value breaks off at a line feed. Should the parser's wording quote that character,
        // badFile's check for a line feed fails unless the reader has replaced it.
        row("line feed the parser quotes", "control_socket = fa\nlse\n", 1, QString());
        row("first fault in the file is the one reported",
            "[[card]]\nname = \"A\"\nzebra = 1\ndevice = 1\nbase = 0\nalpha = 2\n", 3,
            "unknown key 'zebra' in [[card]]");
    }
    void badFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        QFETCH(QString, fault);
        BankFileFixture fixture;
        const QString path = fixture.Write(text);
        std::string error;
        QVERIFY(!keldro::LoadBankFile(path.toStdString(), error));

        const QString message = QString::fromStdString(error);
        const QString where = QString("libKELDRO: %1:%2: ").arg(path).arg(line);
        QVERIFY2(message.startsWith(where), qPrintable(message));
        QVERIFY2(!message.contains('\n'), qPrintable(message));
        if (fault.isEmpty()) { // toml++'s own wording for syntax errors
            QVERIFY(message.size() > where.size());
        } else {
            // The rest of the message has to equal the fault exactly, so nothing may be added
            // after it.
            QCOMPARE(message.mid(where.size()), fault);
        }
    }

    // Text on which the TOML parser's own checks fail is a bad file like
    // any other, not an abort.
    void parserLosesItsPlace_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("table header cut short") << QByteArray("[=");
        QTest::newRow("after a card") << QByteArray("[[card]]\nname = \"A\"\n[=\n");
        QTest::newRow("array of tables header") << QByteArray("[[=");
    }
    // Kept apart from badFile because this message names the file but gives no line. The row with
    // a complete card before the bad header shows that one good table does not save the file.
    void parserLosesItsPlace()
    {
        QFETCH(QByteArray, text);
        BankFileFixture fixture;
        const QString path = fixture.Write(text);
        std::string error;
        QVERIFY(!keldro::LoadBankFile(path.toStdString(), error));
        QCOMPARE(QString::fromStdString(error),
                 QString("libKELDRO: %1: not TOML that can be read (the parser lost its place)")
                     .arg(path));
    }

    // Whatever the path names, the reader answers at once with one line.
    void notABankFile_data()
    {
        // A kind that starts with '/' is itself the path to read; the others name what
        // notABankFile sets up in a fresh folder. These messages carry no line number, as the
        // fault lies with the file and not with its text.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::newRow("missing") << "missing"
                                 << "cannot read the file: it does not exist";
        QTest::newRow("directory") << "directory"
                                   << "not a regular file but a folder; not opened";
        // Opening a FIFO for reading normally waits until a writer comes, so the reader must look
        // at the type before it opens; otherwise this row would hang.
        QTest::newRow("FIFO with no writer") << "fifo"
                                             << "not a regular file but a FIFO; not opened";
        // This device never reaches an end, so reading it to the end would not finish.
        QTest::newRow("endless device") << "/dev/zero"
                                        << "not a regular file but a character device; not opened";
        QTest::newRow("one byte past 1 MiB") << "large"
                                             << "larger than 1 MiB";
        // 4 GiB is 2 to the power of 32, a size that becomes 0 when cut to 32 bits and would then
        // pass as an empty file.
        QTest::newRow("sparse, 4 GiB") << "sparse"
                                       << "larger than 1 MiB";
    }
    void notABankFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QTemporaryDir dir;
        QString path = dir.filePath("bank.toml");
        if (kind == "directory") {
            QVERIFY(QDir(dir.path()).mkdir("bank.toml"));
        } else if (kind == "fifo") {
            QCOMPARE(mkfifo(path.toLocal8Bit().constData(), 0600), 0);
        } else if (kind.startsWith('/')) {
            path = kind;
        } else if (kind != "missing") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The sizes are 1048577 and 4294967296 bytes. The shift by 32 needs the 64-bit type,
            // as it is undefined for a 32-bit int.
            const qint64 size = kind == "large" ? (qint64{1} << 20) + 1 : qint64{1} << 32;
            // Growing the file by resize writes no data, so on file systems with sparse files even
            // 4 GiB takes next to no space.
            QVERIFY(file.resize(size));
        }
        std::string error;
        QVERIFY(!keldro::LoadBankFile(path.toStdString(), error));
        QCOMPARE(QString::fromStdString(error), "libKELDRO: " + path + ": " + fault);
    }

    // The largest file read is 1 MiB exactly; a bank of comments that size
    // is an empty bank.
    void fileOfTheLargestSize()
    {
        BankFileFixture fixture;
        QByteArray text = "card_count = 2\n";
        // The first line has 15 bytes and the closing line feed one, which leaves 1048560 '#'
        // characters to make 1048576 bytes. The count read back at the end shows that the text was
        // parsed and not skipped for its size.
        text += QByteArray((1 << 20) - text.size() - 1, '#') + '\n';
        QCOMPARE(text.size(), 1 << 20);
        std::string error;
        const auto bank = keldro::LoadBankFile(fixture.Write(text).toStdString(), error);
        QVERIFY2(bank, error.c_str());
        QCOMPARE(bank->reportedCardCount, std::optional<int32_t>(2));
    }

    // What a loaded bank serves once in use.
    void loadedBankIsServed()
    {
        BankFileFixture fixture;
        const QString path =
            fixture.Write("[[card]]\nname = \"W\"\ndevice = 0x3E80\nbase = 0x120\nname_size = 1\n");
        std::string error;
        const auto bank = keldro::LoadBankFile(path.toStdString(), error);
        QVERIFY2(bank, error.c_str());
        keldro::UseBank(*bank);
        // The file gives no card_count, so the count served is the number of [[card]] tables.
        QCOMPARE(GetNumCards(), 1);
        QCOMPARE(WDGInit(0), 1u);
        // Starting at 0 matters for base and nameSize: the expected 0x120 and 1 differ from it, so
        // a query that reports success without filling them in fails the test.
        uint32_t id = 0;
        uint32_t base = 0;
        uint32_t nameSize = 0;
        QCOMPARE(QueryCardInfo(0, &id, &base, &nameSize, nullptr), 1u);
        QCOMPARE(base, 0x120u);
        QCOMPARE(nameSize, 1u);
    }
};

// Passes on qExec's result, which is 0 when no test failed.
int keldrotest::RunBankFileTests(int argc, char **argv)
{
    BankFileTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "BankFileTests.moc"
