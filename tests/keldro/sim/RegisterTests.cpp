// Plain registers through both editions' functions: the port edition's I/O
// window and the BAR edition's BARs 1 to 3.
#include "support/TestSupport.h"

#include <QTest>
#include <limits>
#include <vector>

using keldrotest::MakeBank;
using keldrotest::MakeCard;

namespace {

// How a test reaches a card's registers.
enum Path { Port, Bar1, Bar2, Bar3 };

// Index 4 is the last card of that bank: badCardIndex expects index 5, the card count, to be
// refused.
constexpr int kGenericCard = 4; // in the default bank

// Gives the value a refused read must return at each width: 0xFF for 1, 0xFFFF for 2. Width 4 has
// its own branch because shifting a 32-bit 1 by 32 is undefined in C++.
uint32_t AllOnes(int width)
{
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Works because the Path enumerators equal the BAR numbers, Bar1 being 1 and so on. Port is 0, and
// ReadAt and WriteAt branch on it before they get here.
uint8_t BarOf(int path)
{
    return static_cast<uint8_t>(path);
}

// Results of all widths are widened to 32 bits, so one expected column or one AllOnes value can
// serve every path. A width other than 1 or 2 falls through to the 32-bit call.
uint32_t ReadAt(int card, int path, int width, uint32_t offset)
{
    if (path == Port) {
        switch (width) {
        case 1:
            return RelInPortB(card, offset);
        case 2:
            return RelInPort(card, offset);
        default:
            return RelInPortL(card, offset);
        }
    }
    switch (width) {
    case 1:
        return InBAR8(card, BarOf(path), offset);
    case 2:
        return InBAR16(card, BarOf(path), offset);
    default:
        return InBAR32(card, BarOf(path), offset);
    }
}

// Returns the library's own result, which the tests expect to be 1 for an accepted write and 0 for
// a refused one. The value is not masked here, so a case can hand a byte write 0x1A5 and check
// that just 0xA5 lands.
uint32_t WriteAt(int card, int path, int width, uint32_t offset, uint32_t value)
{
    if (path == Port) {
        switch (width) {
        case 1:
            return RelOutPortB(card, offset, value);
        case 2:
            return RelOutPort(card, offset, value);
        default:
            return RelOutPortL(card, offset, value);
        }
    }
    switch (width) {
    case 1:
        return OutBAR8(card, BarOf(path), offset, value);
    case 2:
        return OutBAR16(card, BarOf(path), offset, value);
    default:
        return OutBAR32(card, BarOf(path), offset, value);
    }
}

// The names are indexed by the Path value, so their order must follow the enum, and path must lie
// between 0 and 3.
const char *PathName(int path)
{
    static const char *const names[] = {"port", "BAR 1", "BAR 2", "BAR 3"};
    return names[path];
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs each test once per row of the
// _data slot that shares its name. A failed QCOMPARE leaves the running slot at once, so later
// checks in it may assume the earlier ones held.
class RegisterTests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each data row as well as each test, so what one row writes can't
    // satisfy the next one.
    void init() { keldrotest::ResetLibrary(); }

    // One write, one read back, on a fresh card: registers hold what was
    // written, little-endian, and a write covers exactly its width.
    void roundTrips_data()
    {
        // The rows below stream their values in the order of these columns, and each QFETCH must
        // name the same type as its column.
        QTest::addColumn<int>("path");
        QTest::addColumn<int>("writeWidth");
        QTest::addColumn<uint>("writeOffset");
        QTest::addColumn<uint>("value");
        QTest::addColumn<int>("readWidth");
        QTest::addColumn<uint>("readOffset");
        QTest::addColumn<uint>("expected");
        struct Case
        {
            const char *name;
            int writeWidth;
            uint writeOffset;
            uint value;
            int readWidth;
            uint readOffset;
            uint expected;
        };
        // Written at offset 4, 0x11223344 lies as 44 33 22 11 in bytes 4 to 7, so the word at 5 is
        // made of 33 and 22 and reads 0x2233. Cases that read wider than they wrote count on
        // untouched bytes being zero: byte 9 holds A5 and byte 8 holds 0, which gives 0xA500. The
        // last case fills bytes 28 to 31, the end of the 32-byte window.
        const Case cases[] = {
            {"long", 4, 4, 0x11223344, 4, 4, 0x11223344},
            {"long, low byte first", 4, 4, 0x11223344, 1, 4, 0x44},
            {"long, high byte last", 4, 4, 0x11223344, 1, 7, 0x11},
            {"long, middle word", 4, 4, 0x11223344, 2, 5, 0x2233},
            {"word", 2, 2, 0xBEEF, 2, 2, 0xBEEF},
            {"word, high byte", 2, 2, 0xBEEF, 1, 3, 0xBE},
            {"unaligned word in a long", 2, 1, 0xBEEF, 4, 0, 0x00BEEF00},
            {"byte", 1, 9, 0x7F, 1, 9, 0x7F},
            {"byte keeps only its width", 1, 9, 0x1A5, 2, 8, 0xA500},
            {"word keeps only its width", 2, 0, 0x12345, 4, 0, 0x2345},
            {"last long of the window", 4, 28, 0xCAFEF00D, 4, 28, 0xCAFEF00D},
        };
        // The same cases go through all four paths, so they must fit the smallest window, the 0x20
        // bytes of the port and BAR 2.
        for (int path : {Port, Bar1, Bar2, Bar3}) {
            for (const Case &c : cases) {
                QTest::addRow("%s: %s", PathName(path), c.name)
                    << path << c.writeWidth << c.writeOffset << c.value << c.readWidth
                    << c.readOffset << c.expected;
            }
        }
    }
    void roundTrips()
    {
        QFETCH(int, path);
        QFETCH(int, writeWidth);
        QFETCH(uint, writeOffset);
        QFETCH(uint, value);
        QFETCH(int, readWidth);
        QFETCH(uint, readOffset);
        QFETCH(uint, expected);
        QCOMPARE(WriteAt(kGenericCard, path, writeWidth, writeOffset, value), 1u);
        QCOMPARE(ReadAt(kGenericCard, path, readWidth, readOffset), expected);
    }

    // BAR 2 is the I/O window; BARs 1 and 3 are registers of their own.
    void barTwoIsTheIoWindow()
    {
        // The window is checked in both directions, a port write seen through BAR 2 and a BAR 2
        // write seen through the port. The second uses offset 12 to stay clear of bytes 8 to 11.
        QCOMPARE(RelOutPortL(kGenericCard, 8, 0xA1B2C3D4), 1u);
        QCOMPARE(InBAR32(kGenericCard, 2, 8), 0xA1B2C3D4u);
        QCOMPARE(OutBAR16(kGenericCard, 2, 12, 0x0F0E), 1u);
        QCOMPARE(RelInPort(kGenericCard, 12), 0x0F0E);

        // Both writes use offset 8, where the I/O window already holds 0xD4 as the low byte of
        // 0xA1B2C3D4. If either BAR shared storage with the window or with the other BAR, one of
        // the three reads below would change.
        QCOMPARE(OutBAR8(kGenericCard, 1, 8, 0x11), 1u);
        QCOMPARE(OutBAR8(kGenericCard, 3, 8, 0x33), 1u);
        QCOMPARE(RelInPortB(kGenericCard, 8), 0xD4);
        QCOMPARE(InBAR8(kGenericCard, 1, 8), 0x11);
        QCOMPARE(InBAR8(kGenericCard, 3, 8), 0x33);
    }

    // Registers belong to their card.
    void cardsAreSeparate()
    {
        // The I/O window and BAR 3 are checked separately, since sharing in one would not show in
        // the other.
        QCOMPARE(RelOutPortL(0, 0, 0x01020304), 1u);
        QCOMPARE(RelInPortL(1, 0), 0u);
        QCOMPARE(OutBAR32(0, 3, 0, 0x01020304), 1u);
        QCOMPARE(InBAR32(1, 3, 0), 0u);
    }

    // At a window's end: the last access that fits works, one byte further
    // reads all ones and writes nothing, and offsets near 4 GiB never wrap.
    void windowEnds_data()
    {
        QTest::addColumn<int>("card");
        QTest::addColumn<int>("path");
        QTest::addColumn<uint>("size");
        QTest::addColumn<int>("width");
        const struct
        {
            const char *name;
            int card;
            int path;
            uint size;
        } windows[] = {
            {"generic I/O", kGenericCard, Port, 0x20},
            {"generic BAR 1", kGenericCard, Bar1, 0x100},
            {"generic BAR 2", kGenericCard, Bar2, 0x20},
            {"generic BAR 3", kGenericCard, Bar3, 0x1000},
        };
        for (const auto &window : windows) {
            for (int width : {1, 2, 4}) {
                QTest::addRow("%s, width %d", window.name, width)
                    << window.card << window.path << window.size << width;
            }
        }
    }
    void windowEnds()
    {
        QFETCH(int, card);
        QFETCH(int, path);
        QFETCH(uint, size);
        QFETCH(int, width);
        // For a 0x20 window and width 2 this is 30. An access at 31 would cover bytes 31 and 32,
        // so just its second byte is outside, and it must still be refused as a whole.
        const uint lastFit = size - static_cast<uint>(width);
        // Fills the last four bytes with a pattern, so that a refused write of 0 that changed even
        // one of them shows up in the check after the loop.
        QCOMPARE(WriteAt(card, path, 4, size - 4, 0x5A5A5A5A), 1u);

        QCOMPARE(ReadAt(card, path, width, lastFit + 1), AllOnes(width));
        QCOMPARE(WriteAt(card, path, width, lastFit + 1, 0), 0u);
        // Added to widths 1, 2 and 4 in turn, these offsets give exactly 0 in 32 bits, so a bounds
        // check on offset plus width would let them through.
        for (uint offset : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFCu}) {
            QCOMPARE(ReadAt(card, path, width, offset), AllOnes(width));
            QCOMPARE(WriteAt(card, path, width, offset, 0), 0u);
        }
        // This must come before the accepted write below, which overwrites part of the pattern.
        QCOMPARE(ReadAt(card, path, 4, size - 4), 0x5A5A5A5Au);

        QCOMPARE(WriteAt(card, path, width, lastFit, 0x12345678), 1u);
        QCOMPARE(ReadAt(card, path, width, lastFit), 0x12345678u & AllOnes(width));
    }

    // Only BARs 1 to 3 exist; any other number touches nothing.
    void otherBarsRefused_data()
    {
        QTest::addColumn<int>("bar");
        // 0 and 4 are the neighbours of the valid range, and 255 is the largest number a uint8_t
        // can carry.
        QTest::newRow("BAR 0") << 0;
        QTest::newRow("BAR 4") << 4;
        QTest::newRow("BAR 255") << 255;
    }
    void otherBarsRefused()
    {
        QFETCH(int, bar);
        for (int path : {Bar1, Bar2, Bar3}) {
            // Each byte of BAR n is set to n, for example 0x02020202 in BAR 2, so a stray 0xEE is
            // visible and so is one BAR answering for another.
            QCOMPARE(WriteAt(kGenericCard, path, 4, 0, 0x01010101u * static_cast<uint>(path)), 1u);
        }
        const auto badBar = static_cast<uint8_t>(bar);
        QCOMPARE(OutBAR8(kGenericCard, badBar, 0, 0xEE), 0u);
        QCOMPARE(OutBAR16(kGenericCard, badBar, 0, 0xEEEE), 0u);
        QCOMPARE(OutBAR32(kGenericCard, badBar, 0, 0xEEEEEEEE), 0u);
        QCOMPARE(InBAR8(kGenericCard, badBar, 0), 0xFF);
        QCOMPARE(InBAR16(kGenericCard, badBar, 0), 0xFFFF);
        QCOMPARE(InBAR32(kGenericCard, badBar, 0), 0xFFFFFFFFu);
        for (int path : {Bar1, Bar2, Bar3}) {
            QCOMPARE(ReadAt(kGenericCard, path, 4, 0), 0x01010101u * static_cast<uint>(path));
        }
    }

    void badCardIndex_data()
    {
        QTest::addColumn<int>("card");
        QTest::newRow("-1") << -1;
        QTest::newRow("count") << 5;
        QTest::newRow("INT_MIN") << std::numeric_limits<int>::min();
    }
    void badCardIndex()
    {
        QFETCH(int, card);
        // One path from each family of functions is enough here, as the subject is the card index
        // and not the window.
        for (int path : {Port, Bar2}) {
            for (int width : {1, 2, 4}) {
                QCOMPARE(ReadAt(card, path, width, 0), AllOnes(width));
                QCOMPARE(WriteAt(card, path, width, 0, 0), 0u);
            }
        }
    }

    // InPortB: an absolute address reads the card whose I/O range holds it.
    // Plain cards with 32-byte windows, so only the mapping is under test:
    // card 3 ends where card 0 begins, card 4 where card 2 ends.
    void inPortB_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<int>("expected");
        QTest::newRow("card 0 first byte") << 0x2C0u << 0x00;
        QTest::newRow("card 0 last byte") << 0x2DFu << 0x01;
        QTest::newRow("after card 0") << 0x2E0u << 0xFF;
        QTest::newRow("card 1 first byte") << 0x300u << 0x10;
        QTest::newRow("card 2 last byte") << 0x35Fu << 0x21;
        QTest::newRow("card 3 last byte") << 0x2BFu << 0x31;
        QTest::newRow("card 4 first byte") << 0x360u << 0x40;
        QTest::newRow("card 4 last byte") << 0x37Fu << 0x41;
        QTest::newRow("after card 4") << 0x380u << 0xFF;
        QTest::newRow("address 0") << 0u << 0xFF;
        QTest::newRow("top of the address space") << 0xFFFFFFFFu << 0xFF;
    }
    void inPortB()
    {
        QFETCH(uint, address);
        QFETCH(int, expected);
        std::vector<keldro::CardSetup> cards;
        // The bases are deliberately out of address order: card 3 covers 0x2A0 to 0x2BF, card 0
        // follows up to 0x2DF, and 0x2E0 to 0x2FF belongs to no card. A lookup that assumed sorted
        // cards would fail.
        for (uint32_t base : {0x2C0u, 0x300u, 0x340u, 0x2A0u, 0x360u}) {
            cards.push_back(MakeCard("Plain", 0x1B40, base));
        }
        keldro::UseBank(MakeBank(cards));
        // Card n's first byte is 0xn0, its last 0xn1.
        for (int card = 0; card < 5; ++card) {
            // Card 2, for example, gets 0x20 at offset 0 and 0x21 at offset 0x1F, so the byte read
            // tells both which card answered and at which end.
            const auto marker = static_cast<uint32_t>(card) << 4;
            QCOMPARE(RelOutPortB(card, 0, marker), 1u);
            QCOMPARE(RelOutPortB(card, 0x1F, marker | 1u), 1u);
        }
        QCOMPARE(InPortB(address), expected);
    }

    void inPortBEdgesOfTheAddressSpace()
    {
        // The top card's 32 bytes would run past 4 GiB, so just its first 16 have an address. Low
        // covers 0x10 to 0x2F and Overlapping 0x20 to 0x3F, so they share 0x20 to 0x2F.
        keldro::UseBank(
            MakeBank({MakeCard("Top", 0x1B40, 0xFFFFFFF0), MakeCard("Low", 0x1B40, 0x10),
                      MakeCard("Overlapping", 0x1B40, 0x20)}));
        QCOMPARE(RelOutPortB(0, 0xF, 0x7E), 1u);
        QCOMPARE(InPortB(0xFFFFFFFF), 0x7E);
        QCOMPARE(InPortB(0xF), 0xFF); // the top card's window must not wrap to 0
        // Where windows overlap, the first card in the bank answers.
        QCOMPARE(RelOutPortB(1, 0x10, 0x11), 1u);
        // Address 0x20 is offset 0x10 of card 1 and offset 0 of card 2, and the two differing
        // values show which one answers. Address 0x30 lies past card 1, so card 2 answers with an
        // unwritten 0 and not with 0xFF.
        QCOMPARE(RelOutPortB(2, 0x00, 0x22), 1u);
        QCOMPARE(InPortB(0x20), 0x11);
        QCOMPARE(InPortB(0x30), 0x00);
    }
};

QTEST_GUILESS_MAIN(RegisterTests)
#include "RegisterTests.moc"
