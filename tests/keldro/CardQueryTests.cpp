// GetNumCards, QueryCardInfo and the card kinds as the program sees them.
#include "support/TestSupport.h"

#include <QTest>
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>

using keldrotest::MakeBank;
using keldrotest::MakeCard;

namespace {

// Stands in output variables before a call that must fail. A 0 there could not be told from a 0
// the library wrote.
constexpr uint32_t kUnwritten = 0xDEADBEEF;
constexpr KeldroChar kGuard = KeldroChar(0x5A);

// A name buffer with guard characters after the capacity handed to the
// library, so any write past it shows.
struct NameBuffer
{
    // Larger than the biggest capacity below it that a test passes, 300, so at least 20 guard
    // units stay behind it. A test that passes kSize itself leaves no guard to check.
    static constexpr std::size_t kSize = 320;
    std::array<KeldroChar, kSize> chars;

    NameBuffer() { chars.fill(kGuard); }

    // The index is the first unit the library may not touch, normally the capacity. With 0 the
    // whole buffer must be untouched.
    bool GuardIntactFrom(std::size_t index) const
    {
        for (std::size_t i = index; i < kSize; ++i) {
            if (chars[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
};

// The terminated name in the buffer, in the code units of the edition.
QByteArray CodeUnits(const KeldroChar *text)
{
    // Needs a terminated name. The guard fill holds no terminator, so this is called only after a
    // successful query with a capacity above 0.
    std::size_t length = 0;
    while (text[length] != KeldroChar{}) {
        ++length;
    }
    // Takes whole units, zero bytes included: "Sim" in two-byte units gives 6 bytes, three of them
    // zero. The bytes are copied, so the result outlives the buffer.
    return QByteArray(reinterpret_cast<const char *>(text),
                      static_cast<qsizetype>(length * sizeof(KeldroChar)));
}

// Callers pass both spellings, and the edition being built picks one, so a single data table
// serves both editions. barName must already hold UTF-8 bytes.
QByteArray CodeUnitsOf(const QString &portName, const QByteArray &barName)
{
#if defined(KELDRO_BAR_EDITION)
    Q_UNUSED(portName);
    return barName;
#else
    Q_UNUSED(barName);
    // size() counts UTF-16 units, not characters, so a character outside the BMP adds 4 bytes
    // here.
    return QByteArray(reinterpret_cast<const char *>(portName.utf16()),
                      portName.size() * qsizetype{sizeof(char16_t)});
#endif
}

} // namespace

class CardQueryTests : public QObject
{
    Q_OBJECT

private slots:
    // QTest runs this before each data row as well. Rows that set faults or install their own bank
    // rely on it, as they do not undo that themselves.
    void init() { keldrotest::ResetLibrary(); }

    void defaultBank_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<uint>("deviceId");
        QTest::addColumn<uint>("base");
        QTest::addColumn<bool>("watchdog");
        QTest::newRow("COS 1 group") << 0 << 0x4A10u << 0x2C0u << false;
        QTest::newRow("COS 2 groups") << 1 << 0x4A20u << 0x300u << false;
        QTest::newRow("COS 5 groups") << 2 << 0x4A39u << 0x340u << false;
        QTest::newRow("watchdog") << 3 << 0x3F80u << 0x2A0u << true;
        QTest::newRow("generic") << 4 << 0x1B40u << 0x380u << false;
    }
    void defaultBank()
    {
        QFETCH(int, card);
        QFETCH(uint, deviceId);
        QFETCH(uint, base);
        QFETCH(bool, watchdog);
        QCOMPARE(GetNumCards(), 5);

        uint32_t id = 0;
        uint32_t gotBase = 0;
        // Goes in as the capacity and comes back as the size of the copied name with its
        // terminator, so it must be set again before each query.
        uint32_t nameSize = NameBuffer::kSize;
        NameBuffer name;
        QCOMPARE(QueryCardInfo(card, &id, &gotBase, &nameSize, name.chars.data()), 1u);
        QCOMPARE(id, deviceId);
        QCOMPARE(gotBase, base);
        const QByteArray units = CodeUnits(name.chars.data());
        QVERIFY(!units.isEmpty());
        // Ties the size to the text actually written: the 16 characters of card 4's name must come
        // back as 17.
        QCOMPARE(nameSize, units.size() / qsizetype{sizeof(KeldroChar)} + 1);
        QCOMPARE(WDGInit(card), watchdog ? 1u : 0u);
    }

    // Unlike a failing query, which writes nothing at all.
    void failingQueryWritesNothing_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<bool>("queryFails");
        // Card 1 exists, so only the fault can make this query fail. The rows after it fail
        // through the index alone.
        QTest::newRow("query_fails fault") << 1 << true;
        QTest::newRow("index -1") << -1 << false;
        // The default bank has cards 0 to 4, which makes 5 the first index past the end.
        QTest::newRow("index = count") << 5 << false;
        QTest::newRow("index INT_MIN") << INT_MIN << false;
        QTest::newRow("index INT_MAX") << INT_MAX << false;
    }
    void failingQueryWritesNothing()
    {
        QFETCH(int, card);
        QFETCH(bool, queryFails);
        if (queryFails) {
            QVERIFY(keldro::SetCardFaults(card, keldrotest::FailingQuery()));
        }
        uint32_t id = kUnwritten;
        uint32_t base = kUnwritten;
        uint32_t nameSize = NameBuffer::kSize;
        NameBuffer name;
        QCOMPARE(QueryCardInfo(card, &id, &base, &nameSize, name.chars.data()), 0u);
        QCOMPARE(id, kUnwritten);
        QCOMPARE(base, kUnwritten);
        // On failure the size must still hold the capacity that went in, 320, not 0 or the length
        // of a name.
        QCOMPARE(nameSize, uint32_t{NameBuffer::kSize});
        QVERIFY(name.GuardIntactFrom(0));
    }

    // Cards 0 and 2 lie on either side of the failing card 1 and must still answer.
    void faultsOnlyApplyToTheirCard()
    {
        QVERIFY(keldro::SetCardFaults(1, keldrotest::FailingQuery()));
        // Faults for an index outside the bank are refused instead of being kept for later.
        QVERIFY(!keldro::SetCardFaults(5, keldro::CardFaults{}));
        uint32_t id = 0;
        uint32_t base = 0;
        // Null for both the size and the name is accepted, and the query still succeeds.
        QCOMPARE(QueryCardInfo(0, &id, &base, nullptr, nullptr), 1u);
        QCOMPARE(QueryCardInfo(2, &id, &base, nullptr, nullptr), 1u);
        // Card 0 has just left 0x2C0 in this variable, so 0x340 shows that the second query wrote
        // its own card's base.
        QCOMPARE(base, 0x340u);
    }

    // Whatever the capacity and whatever size is reported back, the copy
    // stops at the capacity and is terminated when there is room; the size
    // is the copied name's, unless a fault reports another.
    void nameSizes_data()
    {
        QTest::addColumn<uint>("capacity");
        QTest::addColumn<int>("reported"); // -1: no fault
        QTest::addColumn<QByteArray>("copied");
        QTest::addColumn<uint>("expectedSize");
        // The card's name is "Sim Relay Output", 16 characters.
        const QByteArray full = "Sim Relay Output";
        // Nothing can be stored, not even a terminator, yet the size comes back as 1: zero
        // characters copied plus the terminator.
        QTest::newRow("capacity 0") << 0u << -1 << QByteArray() << 1u;
        QTest::newRow("capacity 1") << 1u << -1 << QByteArray("") << 1u;
        QTest::newRow("capacity 4") << 4u << -1 << QByteArray("Sim") << 4u;
        // 16 units hold 15 characters and the terminator, so the last letter of the name is lost.
        QTest::newRow("capacity = length") << 16u << -1 << full.left(15) << 16u;
        QTest::newRow("capacity = length + 1") << 17u << -1 << full << 17u;
        QTest::newRow("capacity 300") << 300u << -1 << full << 17u;
        QTest::newRow("reports 0") << 300u << 0 << full << 0u;
        QTest::newRow("reports 1") << 300u << 1 << full << 1u;
        // The fault changes only the number reported. The copy still follows the capacity: 8 units
        // take 7 characters and the terminator, while 300 comes back.
        QTest::newRow("reports 300, capacity 8") << 8u << 300 << QByteArray("Sim Rel") << 300u;
    }
    void nameSizes()
    {
        QFETCH(uint, capacity);
        QFETCH(int, reported);
        QFETCH(QByteArray, copied);
        QFETCH(uint, expectedSize);
        // A reported size of 0 is a fault of its own, which is why "no fault" is -1 and the test
        // here is >= 0.
        if (reported >= 0) {
            keldro::CardFaults faults;
            faults.reportedNameSize = static_cast<uint32_t>(reported);
            QVERIFY(keldro::SetCardFaults(4, faults));
        }
        uint32_t id = 0;
        uint32_t base = 0;
        uint32_t nameSize = capacity;
        NameBuffer name;
        QCOMPARE(QueryCardInfo(4, &id, &base, &nameSize, name.chars.data()), 1u);
        QCOMPARE(nameSize, expectedSize);
        QVERIFY(name.GuardIntactFrom(capacity));
        // With capacity 0 the buffer holds no terminator, and CodeUnits would not find an end.
        if (capacity > 0) {
            QCOMPARE(CodeUnits(name.chars.data()),
                     CodeUnitsOf(QString::fromLatin1(copied), copied));
        }
    }

    void nameEncoding_data()
    {
        QTest::addColumn<QString>("utf8Name");
        QTest::addColumn<QByteArray>("barName");
        QTest::newRow("ASCII") << QString("Sim Relay") << QByteArray("Sim Relay");
        // é is one UTF-16 unit but two UTF-8 bytes, so the 12 characters give a size of 13 in the
        // port edition and 14 in the other.
        QTest::newRow("Latin-1") << QString::fromUtf16(u"Relé Ausgang")
                                 << QByteArray("Rel\xC3\xA9 Ausgang");
        QTest::newRow("beyond Latin-1")
            << QString::fromUtf16(u"Ω-Karte") << QByteArray("\xCE\xA9-Karte");
        // The clef is a surrogate pair in UTF-16 and four bytes in UTF-8. The sizes are 5 + 2 + 1
        // = 8 and 5 + 4 + 1 = 10.
        QTest::newRow("beyond the BMP")
            << QString::fromUtf16(u"Clef 𝄞") << QByteArray("Clef \xF0\x9D\x84\x9E");
    }
    void nameEncoding()
    {
        QFETCH(QString, utf8Name);
        QFETCH(QByteArray, barName);
        // toStdString() hands the card its name as UTF-8 whatever the edition, so the port edition
        // has to convert it.
        keldro::UseBank(MakeBank({MakeCard(utf8Name.toStdString(), 0x1B40, 0x380)}));
        uint32_t id = 0;
        uint32_t base = 0;
        uint32_t nameSize = NameBuffer::kSize;
        NameBuffer name;
        QCOMPARE(QueryCardInfo(0, &id, &base, &nameSize, name.chars.data()), 1u);
        const QByteArray expected = CodeUnitsOf(utf8Name, barName);
        QCOMPARE(CodeUnits(name.chars.data()), expected);
        QCOMPARE(nameSize, expected.size() / qsizetype{sizeof(KeldroChar)} + 1);
    }

    // A name cut to the buffer ends between characters in the edition's
    // code units: UTF-16 pairs stay whole, UTF-8 sequences too.
    void nameCutAtCharacters_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("capacity");
        QTest::addColumn<QString>("portCut");
        QTest::addColumn<QString>("barCut");
        const QString emoji = QString::fromUtf16(u"😀");
        const QString eAcute = QString::fromUtf16(u"é");
        const QString euro = QString::fromUtf16(u"€");
        // 256 units leave 255 for text. At 2 units each 127 emoji fit (254), and at 4 bytes each
        // 63 fit (252). One more would be split.
        QTest::newRow("200 emoji")
            << emoji.repeated(200) << 256u << emoji.repeated(127) << emoji.repeated(63);
        QTest::newRow("two-byte characters")
            << eAcute.repeated(200) << 256u << eAcute.repeated(200) << eAcute.repeated(127);
        // 85 characters of 3 bytes take exactly 255, so the terminator lands in the last unit of
        // the buffer.
        QTest::newRow("three-byte characters filling the buffer")
            << euro.repeated(100) << 256u << euro.repeated(100) << euro.repeated(85);
        // Two units are free for text. After "a" only half the pair would fit, so the cut falls
        // before it and one unit stays unused.
        QTest::newRow("pair straddling a small buffer")
            << "a" + emoji + "b" << 3u << QString("a") << QString("a");
        // Three units are free: "a" and the pair fill them in UTF-16, but UTF-8 would need five.
        QTest::newRow("pair just fitting") << "a" + emoji + "b" << 4u << "a" + emoji << "a";
    }
    void nameCutAtCharacters()
    {
        QFETCH(QString, name);
        QFETCH(uint, capacity);
        QFETCH(QString, portCut);
        QFETCH(QString, barCut);
        keldro::UseBank(MakeBank({MakeCard(name.toStdString(), 0x1B40, 0x380)}));
        uint32_t nameSize = capacity;
        NameBuffer buffer;
        QCOMPARE(QueryCardInfo(0, nullptr, nullptr, &nameSize, buffer.chars.data()), 1u);
        QVERIFY(buffer.GuardIntactFrom(capacity));
        const QByteArray expected = CodeUnitsOf(portCut, barCut.toUtf8());
        QCOMPARE(CodeUnits(buffer.chars.data()), expected);
        // The size describes the cut name, not the full one: for 200 emoji in the port edition it
        // is 255, not 401.
        QCOMPARE(nameSize, expected.size() / qsizetype{sizeof(KeldroChar)} + 1);
    }

    void reportedCardCount()
    {
        // The second argument overrides the count that GetNumCards reports, here with a negative
        // value, while the bank still holds one card.
        keldro::UseBank(MakeBank({MakeCard("Only", 0x1B40, 0x380)}, -1));
        QCOMPARE(GetNumCards(), -1);
        keldro::SetReportedCardCount(3);
        QCOMPARE(GetNumCards(), 3);
        // Clearing the override brings back the real number of cards, not the -1 the bank was made
        // with.
        keldro::SetReportedCardCount(std::nullopt);
        QCOMPARE(GetNumCards(), 1);
        keldro::UseBank(MakeBank({}));
        QCOMPARE(GetNumCards(), 0);
    }

    // Device identifiers pick the kind: watchdogs answer WDGInit, and on a
    // change-of-state card with n groups the fourth byte of the last group
    // is unused (reads 0) while the same byte one group on holds a value.
    void deviceCatalogue_data()
    {
        QTest::addColumn<uint>("deviceId");
        QTest::addColumn<bool>("watchdog");
        QTest::addColumn<int>("groups"); // 0: not a change-of-state card
        const struct
        {
            int groups;
            std::initializer_list<uint> ids;
        } cosCards[] = {
            {1, {0x4A10, 0x4A13, 0x4A14, 0x4A16, 0x4A17, 0x5B10, 0x9C21}},
            {2, {0x4A20, 0x4A21, 0x6D07, 0x9C14}},
            {3, {0x4A2A}},
            {4, {0x4A31}},
            {5, {0x4A39}},
        };
        for (const auto &kind : cosCards) {
            for (uint id : kind.ids) {
                QTest::addRow("COS %d groups %04X", kind.groups, id) << id << false << kind.groups;
            }
        }
        for (uint id : {0x3D80u, 0x3E80u, 0x3F80u, 0x3F81u}) {
            QTest::addRow("watchdog %04X", id) << id << true << 0;
        }
        // Apart from the extremes, several of these sit right next to a listed identifier, such as
        // 0x4A11 after 0x4A10 and 0x3F82 after 0x3F81, so matching by range would fail here.
        for (uint id : {0x0000u, 0x1B40u, 0x4A11u, 0x4A3Au, 0x3F82u, 0xFFFFFFFFu}) {
            QTest::addRow("generic %04X", id) << id << false << 0;
        }
    }
    void deviceCatalogue()
    {
        QFETCH(uint, deviceId);
        QFETCH(bool, watchdog);
        QFETCH(int, groups);
        keldro::UseBank(MakeBank({MakeCard("Card", deviceId, 0x300)}));
        QCOMPARE(WDGInit(0), watchdog ? 1u : 0u);
        if (watchdog) {
            return;
        }
        // One group gives offset 3 and five groups give 19. A generic card has 0 groups, and max()
        // makes it use offset 3 too.
        const auto lastUnused = static_cast<uint32_t>(4 * std::max(groups, 1) - 1);
        // Writing the unused byte still reports success; only reading it back shows that the value
        // was dropped.
        QCOMPARE(RelOutPortB(0, lastUnused, 0xA5), 1u);
        QCOMPARE(RelInPortB(0, lastUnused), groups > 0 ? 0x00 : 0xA5);
        // Together with the check above this pins the group count from both sides. With five
        // groups offset 19 must read 0 and offset 23 must hold its value, so one group too few or
        // too many fails.
        QCOMPARE(RelOutPortB(0, lastUnused + 4, 0x5A), 1u);
        QCOMPARE(RelInPortB(0, lastUnused + 4), 0x5A);
    }
};

// The test class is visible only in this source, so the test program starts it through this
// function. The result is 0 when all tests passed.
int keldrotest::RunCardQueryTests(int argc, char **argv)
{
    CardQueryTests tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "CardQueryTests.moc"
