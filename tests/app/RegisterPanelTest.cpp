// The register panel on the simulated bank: the offset check, reads and
// writes of every width, the error report, and the BAR edition's selector.
#include "Edition.h"
#include "WindowFixture.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <array>

namespace {

// Generic cards: plain registers at the offsets these tests write (0x00-0x0F
// and 0x18-0x1F; 0x10 and 0x14 raise interrupts); the window ends at 0x20.
keldro::BankSetup TwoCards()
{
    keldro::BankSetup bank;
    bank.cards = {Card("G0", 0x1B40, 0x2C0), Card("G1", 0x1B40, 0x300)};
    return bank;
}

// BAR 2 "Main" is the card's I/O window, so the tests reach it in both
// editions through the BAR functions.
constexpr uint8_t MainBar = 2;
constexpr std::array<uint8_t, 3> AllBars{1, 2, 3};

const char *const ButtonNames[] = {"Read8Button",   "Write8Button", "Read16Button",
                                   "Write16Button", "Read32Button", "Write32Button"};

// A call as "Function(args)", the way the tests below spell them.
QString Spelled(const keldro::Call &call)
{
    return QString::fromStdString(call.function + '(' + call.args + ')');
}

QString Args(std::initializer_list<uint64_t> args)
{
    QStringList parts;
    for (uint64_t arg : args)
        parts << QString::number(arg);
    return parts.join(QStringLiteral(", "));
}

// The driver call the panel makes for a read or write of a width, as the
// edition's table names it. The port edition has no BAR.
QString ReadCall(int bits, int card, uint8_t bar, uint32_t offset)
{
    if constexpr (edition::Bar)
        return QStringLiteral("InBAR%1(%2)")
            .arg(bits)
            .arg(Args({static_cast<uint64_t>(card), bar, offset}));
    const char *name = bits == 8 ? "RelInPortB" : bits == 16 ? "RelInPort" : "RelInPortL";
    return QStringLiteral("%1(%2)").arg(QLatin1StringView(name),
                                        Args({static_cast<uint64_t>(card), offset}));
}

QString WriteCall(int bits, int card, uint8_t bar, uint32_t offset, uint32_t value)
{
    if constexpr (edition::Bar)
        return QStringLiteral("OutBAR%1(%2)")
            .arg(bits)
            .arg(Args({static_cast<uint64_t>(card), bar, offset, value}));
    const char *name = bits == 8 ? "RelOutPortB" : bits == 16 ? "RelOutPort" : "RelOutPortL";
    return QStringLiteral("%1(%2)").arg(QLatin1StringView(name),
                                        Args({static_cast<uint64_t>(card), offset, value}));
}

QString Report(const QString &text)
{
    return QGuiApplication::applicationDisplayName() + u'|' + text;
}

// The window with the panel's controls at hand. Registers are seeded and read
// back through the library directly, past the panel.
class Panel : public WindowFixture
{
public:
    Panel() : WindowFixture(TwoCards())
    {
        Form->show();
        keldro::ClearJournal();
    }

    QLineEdit *Offset() const { return Control<QLineEdit>("OffsetEdit"); }
    QLineEdit *Data() const { return Control<QLineEdit>("DataEdit"); }
    QPushButton *Button(const char *name) const { return Control<QPushButton>(name); }

    // As the user types it, replacing what was there.
    static void Type(QLineEdit *edit, const QString &text)
    {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        // QTest types Latin-1 only; other characters come in as if pasted.
        for (const QChar c : text) {
            if (c.unicode() < 0x100)
                QTest::keyClick(edit, c.toLatin1());
            else
                edit->insert(c);
        }
    }
    void Click(const char *button) const { QTest::mouseClick(Button(button), Qt::LeftButton); }

    // The enabled state of the six buttons, in ButtonNames' order.
    QList<bool> Enabled() const
    {
        QList<bool> enabled;
        for (const char *name : ButtonNames)
            enabled << Button(name)->isEnabled();
        return enabled;
    }

    // KELDRO calls since the window was created or the last Calls().
    static QStringList Calls()
    {
        QStringList calls;
        for (const keldro::Call &call : keldro::Journal())
            calls << Spelled(call);
        keldro::ClearJournal();
        return calls;
    }
};

QList<bool> Pairs(bool bits8, bool bits16, bool bits32)
{
    return {bits8, bits8, bits16, bits16, bits32, bits32};
}

} // namespace

class RegisterPanelTest : public QObject
{
    Q_OBJECT

private slots:
    // Enabled buttons follow the offset text; Read 8 then reads at the offset
    // the text stands for.
    void offsetCheck_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<bool>>("enabled");
        QTest::addColumn<qint64>("offset"); // -1: no valid offset

        const QList<bool> all = Pairs(true, true, true);
        const QList<bool> none = Pairs(false, false, false);
        QTest::newRow("empty") << "" << none << qint64{-1};
        QTest::newRow("0") << "0" << all << qint64{0};
        QTest::newRow("2") << "2" << Pairs(true, true, false) << qint64{2};
        QTest::newRow("3") << "3" << Pairs(true, false, false) << qint64{3};
        QTest::newRow("1C") << "1C" << all << qint64{0x1C};
        QTest::newRow("1c") << "1c" << all << qint64{0x1C};
        QTest::newRow("FFFFFFFC") << "FFFFFFFC" << all << qint64{0xFFFFFFFC};
        QTest::newRow("FFFFFFFE") << "FFFFFFFE" << Pairs(true, true, false) << qint64{0xFFFFFFFE};
        QTest::newRow("000000000004") << "000000000004" << all << qint64{4};
        QTest::newRow("nine digits") << "100000000" << none << qint64{-1};
        QTest::newRow("leading blank") << " 4" << none << qint64{-1};
        QTest::newRow("trailing blank") << "4 " << none << qint64{-1};
        QTest::newRow("inner blank") << "1 0" << none << qint64{-1};
        QTest::newRow("plus") << "+4" << none << qint64{-1};
        QTest::newRow("minus") << "-4" << none << qint64{-1};
        QTest::newRow("0x4") << "0x4" << none << qint64{-1};
        QTest::newRow("$4") << "$4" << none << qint64{-1};
        QTest::newRow("G") << "G" << none << qint64{-1};
        QTest::newRow("fullwidth digit") << "\uFF14" << none << qint64{-1};
    }
    void offsetCheck()
    {
        QFETCH(QString, text);
        QFETCH(QList<bool>, enabled);
        QFETCH(qint64, offset);
        Panel p;
        // From a state every row changes, so a check that never ran shows.
        p.Offset()->setText(QStringLiteral("3"));
        QCOMPARE(p.Enabled(), Pairs(true, false, false));

        Panel::Type(p.Offset(), text);
        QCOMPARE(p.Offset()->text(), text);
        QCOMPARE(p.Enabled(), enabled);

        p.Click("Read8Button");
        const QStringList expected =
            offset < 0 ? QStringList{}
                       : QStringList{ReadCall(8, 0, MainBar, static_cast<uint32_t>(offset))};
        QCOMPARE(Panel::Calls(), expected);
        QCOMPARE(p.Reports, QStringList{});
    }

    // A write limits the value to its width, shows it padded, and writes it;
    // an invalid data text is reported and nothing is written.
    void writes_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<qint64>("written"); // -1: nothing
        QTest::addColumn<uint>("memory");    // the long at the offset afterwards
        QTest::addColumn<QString>("error");

        // The register at offset 8 holds 0x11223344 before each write.
        QTest::newRow("8: 1A5") << "Write8Button" << 8 << "1A5"
                                << "A5" << qint64{0xA5} << 0x112233A5u << "";
        QTest::newRow("8: 7") << "Write8Button" << 8 << "7"
                              << "07" << qint64{7} << 0x11223307u << "";
        QTest::newRow("8: ffffffff") << "Write8Button" << 8 << "ffffffff"
                                     << "FF" << qint64{0xFF} << 0x112233FFu << "";
        QTest::newRow("16: 12345") << "Write16Button" << 16 << "12345"
                                   << "2345" << qint64{0x2345} << 0x11222345u << "";
        QTest::newRow("16: beef") << "Write16Button" << 16 << "beef"
                                  << "BEEF" << qint64{0xBEEF} << 0x1122BEEFu << "";
        QTest::newRow("32: 7") << "Write32Button" << 32 << "7"
                               << "00000007" << qint64{7} << 7u << "";
        QTest::newRow("32: FFFFFFFF") << "Write32Button" << 32 << "FFFFFFFF"
                                      << "FFFFFFFF" << qint64{0xFFFFFFFF} << 0xFFFFFFFFu << "";
        QTest::newRow("32: leading zeros") << "Write32Button" << 32 << "0000000080000001"
                                           << "80000001" << qint64{0x80000001} << 0x80000001u << "";

        const auto invalid = [](const char *name, const char *button, int bits,
                                const QString &data) {
            QTest::newRow(name) << QString::fromLatin1(button) << bits << data << data << qint64{-1}
                                << 0x11223344u
                                << QStringLiteral("'$%1' is not a valid integer value.").arg(data);
        };
        invalid("8: empty", "Write8Button", 8, "");
        invalid("32: G1", "Write32Button", 32, "G1");
        invalid("16: 0x5", "Write16Button", 16, "0x5");
        invalid("8: $5", "Write8Button", 8, "$5");
        invalid("8: blank", "Write8Button", 8, "5 ");
        invalid("32: sign", "Write32Button", 32, "-1");
        invalid("32: nine digits", "Write32Button", 32, "100000000");
    }
    void writes()
    {
        QFETCH(QString, button);
        QFETCH(int, bits);
        QFETCH(QString, data);
        QFETCH(QString, shown);
        QFETCH(qint64, written);
        QFETCH(uint, memory);
        QFETCH(QString, error);
        Panel p;
        QCOMPARE(OutBAR32(0, MainBar, 8, 0x11223344), 1u);
        Panel::Type(p.Offset(), QStringLiteral("8"));
        Panel::Type(p.Data(), data);
        Panel::Calls();

        p.Click(qPrintable(button));
        QCOMPARE(p.Data()->text(), shown);
        QCOMPARE(p.Reports, error.isEmpty() ? QStringList{} : QStringList{Report(error)});
        QCOMPARE(Panel::Calls(),
                 written < 0
                     ? QStringList{}
                     : QStringList{WriteCall(bits, 0, MainBar, 8, static_cast<uint32_t>(written))});
        QCOMPARE(InBAR32(0, MainBar, 8), memory);
        QCOMPARE(p.Offset()->text(), QStringLiteral("8"));
        QCOMPARE(p.Enabled(), Pairs(true, true, true));
    }

    // A read shows what the register holds, padded to its width; the data
    // text in the field plays no part.
    void reads_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QString>("offset");
        QTest::addColumn<uint>("address");
        QTest::addColumn<QString>("shown");

        // The long at offset 4 holds 0x80000005, the one at 0x1C 0x0000AB00.
        QTest::newRow("8: 5") << "Read8Button" << 8 << "4" << 4u << "05";
        QTest::newRow("8: high byte") << "Read8Button" << 8 << "7" << 7u << "80";
        QTest::newRow("16: low word") << "Read16Button" << 16 << "4" << 4u << "0005";
        QTest::newRow("16: AB00") << "Read16Button" << 16 << "1c" << 0x1Cu << "AB00";
        QTest::newRow("32: 80000005") << "Read32Button" << 32 << "4" << 4u << "80000005";
        QTest::newRow("32: zero") << "Read32Button" << 32 << "0" << 0u << "00000000";
        QTest::newRow("8: past the end") << "Read8Button" << 8 << "20" << 0x20u << "FF";
        QTest::newRow("16: last word") << "Read16Button" << 16 << "1E" << 0x1Eu << "0000";
        QTest::newRow("16: past the end") << "Read16Button" << 16 << "20" << 0x20u << "FFFF";
        QTest::newRow("32: far past the end")
            << "Read32Button" << 32 << "FFFFFFFC" << 0xFFFFFFFCu << "FFFFFFFF";
    }
    void reads()
    {
        QFETCH(QString, button);
        QFETCH(int, bits);
        QFETCH(QString, offset);
        QFETCH(uint, address);
        QFETCH(QString, shown);
        Panel p;
        QCOMPARE(OutBAR32(0, MainBar, 4, 0x80000005), 1u);
        QCOMPARE(OutBAR32(0, MainBar, 0x1C, 0x0000AB00), 1u);
        Panel::Type(p.Offset(), offset);
        Panel::Type(p.Data(), QStringLiteral("G1"));
        Panel::Calls();

        p.Click(qPrintable(button));
        QCOMPARE(p.Data()->text(), shown);
        QCOMPARE(Panel::Calls(), QStringList{ReadCall(bits, 0, MainBar, address)});
        QCOMPARE(p.Reports, QStringList{});
    }

    // Each click acts on the card selected at that moment; choosing another
    // card leaves the panel as it was.
    void cardReadAtEachClick()
    {
        Panel p;
        QCOMPARE(OutBAR8(0, MainBar, 0x0C, 0x11), 1u);
        QCOMPARE(OutBAR8(1, MainBar, 0x0C, 0x22), 1u);
        Panel::Type(p.Offset(), QStringLiteral("C"));
        Panel::Type(p.Data(), QStringLiteral("33"));
        Panel::Calls();

        p.Choose(1);
        QCOMPARE(p.Offset()->text(), QStringLiteral("C"));
        QCOMPARE(p.Data()->text(), QStringLiteral("33"));
        QCOMPARE(p.Enabled(), Pairs(true, true, true));
        Panel::Calls();

        p.Click("Write8Button");
        p.Click("Read16Button");
        QCOMPARE(p.Data()->text(), QStringLiteral("0033"));
        QCOMPARE(Panel::Calls(), (QStringList{WriteCall(8, 1, MainBar, 0x0C, 0x33),
                                              ReadCall(16, 1, MainBar, 0x0C)}));
        QCOMPARE(InBAR8(0, MainBar, 0x0C), 0x11);

        p.Choose(0);
        Panel::Calls();
        p.Click("Read8Button");
        QCOMPARE(p.Data()->text(), QStringLiteral("11"));
        QCOMPARE(Panel::Calls(), QStringList{ReadCall(8, 0, MainBar, 0x0C)});
    }

    // BAR edition: "Main" is BAR 2, "Status" BAR 1, "Aux" BAR 3, each with
    // registers of its own.
    void barSelector_data()
    {
        QTest::addColumn<int>("item");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("shown");
        // Offset 0x18 of BAR n holds 0x1110 * n.
        QTest::newRow("Main") << 0 << 2 << "2220";
        QTest::newRow("Status") << 1 << 1 << "1110";
        QTest::newRow("Aux") << 2 << 3 << "3330";
    }
    void barSelector()
    {
        if constexpr (!edition::Bar)
            QSKIP("the port edition has no BAR selector");
        QFETCH(int, item);
        QFETCH(int, bar);
        QFETCH(QString, shown);
        Panel p;
        for (const uint8_t seeded : AllBars)
            QCOMPARE(OutBAR16(0, seeded, 0x18, 0x1110u * seeded), 1u);
        p.Control<QComboBox>("BARCombo")->setCurrentIndex(item);
        Panel::Type(p.Offset(), QStringLiteral("18"));
        Panel::Calls();

        p.Click("Read16Button");
        QCOMPARE(p.Data()->text(), shown);
        Panel::Type(p.Data(), QStringLiteral("1A5"));
        p.Click("Write8Button");
        QCOMPARE(Panel::Calls(), (QStringList{QStringLiteral("InBAR16(0, %1, 24)").arg(bar),
                                              QStringLiteral("OutBAR8(0, %1, 24, 165)").arg(bar)}));
        for (const uint8_t other : AllBars) {
            const uint expected = other == bar ? 0x1100u * other + 0xA5 : 0x1110u * other;
            QCOMPARE(uint{InBAR16(0, other, 0x18)}, expected);
        }
    }

    // BAR edition: without a valid item every button reports the selector's
    // error before converting anything, and calls nothing.
    void barSelectorErrors_data()
    {
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("error");
        QTest::newRow("none selected") << -1 << "No BAR selected.";
        QTest::newRow("fourth item") << 3 << "Invalid BAR \"Spare\" selected.";
    }
    void barSelectorErrors()
    {
        if constexpr (!edition::Bar)
            QSKIP("the port edition has no BAR selector");
        QFETCH(int, item);
        QFETCH(QString, error);
        Panel p;
        auto *bars = p.Control<QComboBox>("BARCombo");
        bars->addItem(QStringLiteral("Spare"));
        bars->setCurrentIndex(item);
        for (const QString &data : {QStringLiteral("5"), QStringLiteral("G1")}) {
            Panel::Type(p.Data(), data);
            Panel::Calls();
            for (const char *button : ButtonNames) {
                p.Reports.clear();
                p.Click(button);
                QCOMPARE(p.Reports, QStringList{Report(error)});
                QCOMPARE(p.Data()->text(), data);
            }
            QCOMPARE(Panel::Calls(), QStringList{});
        }
    }
};

QTEST_MAIN(RegisterPanelTest)
#include "RegisterPanelTest.moc"
