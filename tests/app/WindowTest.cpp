// The main window on the simulated bank: card list, card table, log and view.
#include "CardKinds.h"
#include "Edition.h"
#include "FontScale.h"
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <new>
#include <stdexcept>

// Checks the main window against simulated cards, comparing what its controls show with the shared
// CardData table and the library's call journal. A window test passes a bank to WindowFixture,
// which installs that bank and the report hook before it creates the form, because the cards are
// queried during creation. The test then chooses cards, edits CardData or calls the form directly,
// and reads the widgets back. List positions and CardData indices must agree throughout, as both
// are used as the card number. The metatype declarations let the bank and the optional count
// travel as columns of test data.
Q_DECLARE_METATYPE(keldro::BankSetup)
Q_DECLARE_METATYPE(std::optional<int32_t>)

namespace {

// Holds no line breaks, so the pane's text can be compared with it directly, without AsShown.
const QString NoCardsMessage = QStringLiteral(
    "No cards found. The cards may not be installed, or they may be installed using a driver "
    "other than KELDRO.sys.");
// The intros keep the "\r\n" of the stored log. Compare them with a card's Log as they are, but
// with the pane only through AsShown.
const QString GenericIntro = QStringLiteral(
    "KELDRO provides generic IRQ-handling functions for all cards.\r\n\r\nClick \"Detect Generic "
    "IRQs\" to handle IRQs for the card selected above.\r\n\r\n");
// Expected wherever PPIs is not zero. One of the two notes below follows it in the log, depending
// on the number of PPIs.
const QString CosIntro = QStringLiteral(
    "KELDRO provides generic IRQ-handling functions for all cards and special IRQ-handling "
    "functions for COS cards like this one.\r\n\r\nClick \"Detect Generic IRQs\" to handle IRQs "
    "generically for the card selected above, or \"Detect COS IRQs\" to handle IRQs for the card "
    "selected above by updating COS data.\r\n\r\n");
const QString WatchdogIntro = QStringLiteral(
    "KELDRO provides generic IRQ-handling functions for all cards and special functions for "
    "watchdog cards like this one.\r\n\r\nClick \"Detect Generic IRQs\" to handle IRQs "
    "generically for the card selected above, or \"Handle Watchdog IRQ\" to handle the next IRQ "
    "for the card selected above with the selected action.\r\n\r\nYou can also click \"Test "
    "Watchdog Timing\" to set the watchdog timer, pet it a few times, then let it time out, "
    "\"Read Temp\" to read the temperature(if installed), \"Read Status\" to read the card's "
    "status byte, or \"Reboot\" to quickly reboot your computer.\r\n\r\n");
// Follows the COS intro for cards with one or two PPIs. It ends without a line break, so the first
// line added to such a log continues straight after "details.".
const QString UnmaskNote = QStringLiteral(
    "NOTE: This sample does not enable IRQs.  Please unmask CoS IRQs (by writing to +B).  Refer "
    "to the manual for details.");
// Takes the place of the unmask note from three PPIs up, as the 4A2A, 4A31 and 4A39 rows expect.
const QString ManualNote = QStringLiteral(
    "NOTE: This sample does not enable IRQs.  Please enable as described in the manual.");

// The order in the braces becomes the card index. The reported count stays at its default; noCards
// sets it afterwards where it must disagree with the list.
keldro::BankSetup Bank(std::initializer_list<keldro::CardSetup> cards)
{
    keldro::BankSetup bank;
    bank.cards = cards;
    return bank;
}

// Takes and returns the card by value, so a failing card can be written in place inside a Bank
// list.
keldro::CardSetup Failing(keldro::CardSetup card)
{
    card.faults.queryFails = true;
    return card;
}

// Changes only the size the card reports, not its name, so the two can disagree. The size includes
// the terminator: "Two" with size 2 is listed as "T".
keldro::CardSetup WithNameSize(keldro::CardSetup card, uint32_t size)
{
    card.faults.reportedNameSize = size;
    return card;
}

// The caret's line lies wholly inside the visible part of the pane.
bool CaretInView(const QPlainTextEdit *memo)
{
    // Both rectangles are in viewport coordinates, so no mapping is needed. A line cut by the edge
    // of the pane does not count as in view.
    return memo->viewport()->rect().contains(memo->cursorRect());
}

// Events of one type delivered to any object while it lives.
class EventCount : public QObject
{
public:
    // A filter on the application object sees events for all objects of its thread, so the widgets
    // need not be named. QObject removes the filter when the counter is destroyed.
    explicit EventCount(QEvent::Type type) : m_type(type) { qApp->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            ++Count;
        // Lets every event through, so that counting does not alter the behaviour being counted.
        return false;
    }
    int Count = 0;

private:
    QEvent::Type m_type;
};

// Both halves matter: a selection dragged to the end of the text also leaves the caret at the end.
bool CaretAtEndWithoutSelection(const QPlainTextEdit *memo)
{
    const QTextCursor caret = memo->textCursor();
    return caret.atEnd() && !caret.hasSelection();
}

// The no-cards state: groups hidden, their controls disabled, an empty list
// and table, and the no-cards text.
void CheckNoCardsShown(const WindowFixture &w)
{
    // A failed QVERIFY here returns from this helper alone; the calling test is marked as failed
    // but runs on. Shown relies on isHidden, which reflects an explicit hide and therefore works
    // although the form itself has not been shown.
    QVERIFY(!w.Shown("GenGroup"));
    QVERIFY(!w.Shown("COSGroup"));
    QVERIFY(!w.Shown("WDGGroup"));
    QVERIFY(w.Shown("RegisterGroup"));
    for (const char *group : {"RegisterGroup", "GenGroup", "COSGroup", "WDGGroup"}) {
        auto *box = w.Control<QGroupBox>(group);
        // A disabled box would make its children report themselves disabled too. Requiring the box
        // to be enabled proves that the controls were disabled one by one.
        QVERIFY(box->isEnabled());
        // Direct children only, which leaves out the inner widgets that Qt creates inside compound
        // controls.
        const auto controls = box->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        // Without this, a box with no children would pass the loop below unchecked.
        QVERIFY(!controls.isEmpty());
        for (const QWidget *control : controls)
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    }
    QVERIFY(w.Cards()->isEnabled());
    QCOMPARE(w.Cards()->count(), 0);
    QCOMPARE(w.Cards()->currentIndex(), -1);
    QVERIFY(w.Memo()->isEnabled());
    QCOMPARE(w.Memo()->toPlainText(), NoCardsMessage);
    QVERIFY(CardData.empty());
    if constexpr (edition::Bar)
        QCOMPARE(w.Form->findChild<QComboBox *>("BARCombo")->currentIndex(), -1);
}

// Runs a card query hook for as long as it lives.
class QueryHookInPlace
{
public:
    // The hook is global, so it must be in place before the window is created and is cleared on
    // destruction, lest it act on the windows of later tests.
    explicit QueryHookInPlace(CardQueryHook hook) { SetCardQueryHook(std::move(hook)); }
    ~QueryHookInPlace() { SetCardQueryHook({}); }
    QueryHookInPlace(const QueryHookInPlace &) = delete;
    QueryHookInPlace &operator=(const QueryHookInPlace &) = delete;
};

} // namespace

// QTest runs each private slot as a test. A slot ending in _data fills a table for the slot of the
// same name, which then runs once per row. Tests that need a window build their own, so rows do
// not depend on what an earlier window showed.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    void noCards_data()
    {
        QTest::addColumn<std::optional<int32_t>>("reported");
        QTest::newRow("none") << std::optional<int32_t>();
        QTest::newRow("negative count") << std::optional<int32_t>(-1);
        QTest::newRow("zero despite cards") << std::optional<int32_t>(0);
    }
    void noCards()
    {
        QFETCH(std::optional<int32_t>, reported);
        keldro::BankSetup bank;
        // The rows with a reported count get a real card in the bank, which shows that the window
        // goes by the count and not by what the bank holds. The "none" row leaves the bank empty.
        if (reported)
            bank = Bank({Card("Relay", 0x1B40, 0x300)});
        bank.reportedCardCount = reported;
        WindowFixture w(bank);
        CheckNoCardsShown(w);
        // The whole journal must be this one call: with a count of zero or less, no card may be
        // queried.
        QCOMPARE(keldro::Journal(), (std::vector<keldro::Call>{{"GetNumCards", ""}}));
        QVERIFY(w.Reports.isEmpty());
    }

    // An error that escapes the window's creation part-way (out of memory
    // for the card table, say) is reported, and the window shows no cards
    // rather than a list that no longer matches the table.
    void creationErrorFallsBackToNoCards_data()
    {
        QTest::addColumn<int>("failingCard");
        QTest::addColumn<QString>("error"); // empty: out of memory
        QTest::addColumn<QString>("report");
        // The first row fails on card 0, with nothing listed yet. The second fails on card 2,
        // after "C" and "W" have entered the list, so entries and table rows must be taken back.
        // Both reports gain a full stop that the error text lacks.
        QTest::newRow("out of memory before the first card") << 0 << QString() << "std::bad_alloc.";
        QTest::newRow("error after two cards listed") << 2 << "Table lost"
                                                      << "Table lost.";
    }
    void creationErrorFallsBackToNoCards()
    {
        QFETCH(int, failingCard);
        QFETCH(QString, error);
        QFETCH(QString, report);
        // Declared before the window, so it is active while the constructor queries the cards and
        // is removed after the window has gone. The captured row values are declared earlier still
        // and outlive it.
        const QueryHookInPlace hook([&](int32_t card) {
            if (card != failingCard)
                return;
            if (error.isEmpty())
                throw std::bad_alloc();
            throw std::runtime_error(error.toStdString());
        });
        // A change-of-state card, shown at once, and a watchdog card.
        WindowFixture w(
            Bank({Card("C", 0x4A20, 0x2C0), Card("W", 0x3E80, 0x300), Card("G", 0x1B40, 0x340)}));
        // Exactly one report is expected. The fixture's hook joins title and text with "|", so one
        // string checks both.
        QCOMPARE(w.Reports, QStringList{QGuiApplication::applicationDisplayName() + u'|' + report});
        // Card 0 had already brought up its COS group before the error in the second row, so this
        // also checks that the group is hidden again.
        CheckNoCardsShown(w);
    }

    void entries_data()
    {
        QTest::addColumn<keldro::BankSetup>("bank");
        QTest::addColumn<QStringList>("entries");
        // Three digits are a minimum, not a limit: 0x20 becomes "020", while 0xFFFFFFFF keeps all
        // eight. Letters are in upper case.
        QTest::newRow("bases padded to three digits")
            << Bank({Card("Low", 0x1B40, 0x20), Card("Mid", 0x1B40, 0x2C0),
                     Card("Top", 0x1B40, 0xFFFFFFFF), Card("Zero", 0x1B40, 0)})
            << QStringList{"Low[020]", "Mid[2C0]", "Top[FFFFFFFF]", "Zero[000]"};
        // A failed query supplies no base, so the entry repeats the last one read: card B shows
        // A's 2C0, not its own 300. The entry still takes its place in the list, which keeps
        // positions equal to card indices.
        QTest::newRow("second of three fails, keeping the first's base")
            << Bank({Card("A", 0x1B40, 0x2C0), Failing(Card("B", 0x1B40, 0x300)),
                     Card("C", 0x4A10, 0x340)})
            << QStringList{"A[2C0]", "Error getting data: [2C0]", "C[340]"};
        // With no earlier base to repeat, the entry shows zero.
        QTest::newRow("first fails") << Bank({Failing(Card("A", 0x1B40, 0x2C0))})
                                     << QStringList{"Error getting data: [000]"};
        // The reported size counts the terminator, so 0 and 1 both leave no characters. Size 0
        // must not wrap round when the terminator is subtracted.
        QTest::newRow("name sizes 0 and 1 give empty names")
            << Bank({WithNameSize(Card("Zero", 0x1B40, 0x200), 0),
                     WithNameSize(Card("One", 0x1B40, 0x210), 1),
                     WithNameSize(Card("Two", 0x1B40, 0x220), 2)})
            << QStringList{"[200]", "[210]", "T[220]"};
        QTest::newRow("non-ASCII name") << Bank({Card("Eingänge 24", 0x4A10, 0x2C0)})
                                        << QStringList{QStringLiteral("Eingänge 24[2C0]")};
        // Cut to the buffer between characters: 127 UTF-16 pairs, 63 four-byte sequences.
        const QString emoji = QString::fromUtf16(u"😀");
        // Of 256 units one goes to the terminator, leaving 255. At four bytes per emoji, 63 fit
        // (252 bytes) and a 64th would need 256. At two UTF-16 units each, 127 fit (254 units).
        QTest::newRow("emoji past the buffer")
            << Bank({Card(emoji.repeated(200).toUtf8().constData(), 0x1B40, 0x2C0)})
            << QStringList{emoji.repeated(edition::Bar ? 63 : 127) + QStringLiteral("[2C0]")};
    }
    void entries()
    {
        QFETCH(keldro::BankSetup, bank);
        QFETCH(QStringList, entries);
        WindowFixture w(bank);
        QCOMPARE(w.Entries(), entries);
        // The first entry is selected even when that card's query failed, as in the "first fails"
        // row.
        QCOMPARE(w.Cards()->currentIndex(), 0);
    }

    void longNamesClampedToTheBuffer()
    {
        const std::string longName(300, 'x');
        // The card reports 300 characters, more than the buffer holds, so the reported size cannot
        // serve as the length to read. Of 256 places, 255 hold an "x".
        WindowFixture w(Bank({WithNameSize(Card(longName.c_str(), 0x1B40, 0x2C0), 300)}));
        // The library terminates what it cuts, so the name is the buffer less one.
        QCOMPARE(w.Entries(), QStringList{QString(255, u'x') + QStringLiteral("[2C0]")});
    }

    void cardKinds_data()
    {
        QTest::addColumn<uint32_t>("deviceId");
        QTest::addColumn<uint32_t>("ppis");
        QTest::addColumn<bool>("isWdg");
        QTest::addColumn<QString>("log");
        const QString cos1 = CosIntro + UnmaskNote;
        const QString cosN = CosIntro + ManualNote;
        // One PPI each. The row name is the identifier in hexadecimal, so a failure names the
        // device.
        for (uint32_t id : {0x4A10u, 0x4A13u, 0x4A14u, 0x4A16u, 0x4A17u, 0x5B10u, 0x9C21u})
            QTest::addRow("%04X", id) << id << 1u << false << cos1;
        for (uint32_t id : {0x4A20u, 0x4A21u, 0x6D07u, 0x9C14u})
            QTest::addRow("%04X", id) << id << 2u << false << cos1;
        QTest::newRow("4A2A") << 0x4A2Au << 3u << false << cosN;
        QTest::newRow("4A31") << 0x4A31u << 4u << false << cosN;
        QTest::newRow("4A39") << 0x4A39u << 5u << false << cosN;
        for (uint32_t id : {0x3D80u, 0x3E80u, 0x3F80u, 0x3F81u})
            QTest::addRow("%04X", id) << id << 0u << true << WatchdogIntro;
        // Identifiers the window does not know, zero included, are treated as generic cards rather
        // than as errors.
        QTest::newRow("unknown") << 0x1B40u << 0u << false << GenericIntro;
        QTest::newRow("zero") << 0u << 0u << false << GenericIntro;
    }
    void cardKinds()
    {
        QFETCH(uint32_t, deviceId);
        QFETCH(uint32_t, ppis);
        QFETCH(bool, isWdg);
        QFETCH(QString, log);
        WindowFixture w(Bank({Card("Card", deviceId, 0x2C0)}));

        const TCardData &card = CardData.at(0);
        QCOMPARE(card.Base, 0x2C0u);
        QCOMPARE(card.PPIs, ppis);
        QCOMPARE(card.IsWDG, isWdg);
        QCOMPARE(card.IRQCount, 0u);
        QCOMPARE(card.WDGPets, 0u);
        // One sample of three bytes per PPI, all zero at first. The label check below follows from
        // it: two PPIs give "  00 00 00  00 00 00", and none gives an empty label.
        QCOMPARE(card.LastCOSData.size(), std::size_t{ppis});
        QCOMPARE(card.Log, log);
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(log));
        QVERIFY(w.Shown("GenGroup"));
        QCOMPARE(w.Shown("COSGroup"), ppis != 0);
        QCOMPARE(w.Shown("WDGGroup"), isWdg);
        QCOMPARE(w.Label("COSDataLabel"),
                 QStringLiteral("  00 00 00").repeated(static_cast<qsizetype>(ppis)));
        // The bool converts to 1 or 0, so a watchdog card must be initialised exactly once and any
        // other card not at all.
        QCOMPARE(keldro::CallCount("WDGInit"), std::size_t{isWdg});
    }

    // The window's table of kinds and the library's must not drift apart:
    // each identifier the library knows gives the window that kind.
    void cardKindsAgreeWithTheLibrary_data()
    {
        QTest::addColumn<uint32_t>("deviceId");
        QTest::addColumn<int>("groups");
        QTest::addColumn<bool>("watchdog");
        // The rows come from the library's own list at run time, so a device added there is tested
        // here without a new row.
        for (const keldro::sim::KnownDevice &known : keldro::sim::KnownDevices())
            QTest::addRow("%04X", known.deviceId)
                << known.deviceId << known.cosGroups << known.watchdog;
    }
    void cardKindsAgreeWithTheLibrary()
    {
        QFETCH(uint32_t, deviceId);
        QFETCH(int, groups);
        QFETCH(bool, watchdog);
        // Behind a generic card, so that choosing it runs the full refresh.
        WindowFixture w(Bank({Card("G", 0x1B40, 0x2C0), Card("Known", deviceId, 0x300)}));
        // Choose also emits activated, which setCurrentIndex alone does not; without that signal
        // the pane would still show card 0.
        w.Choose(1);

        const TCardData &card = CardData.at(1);
        QCOMPARE(card.PPIs, uint32_t(groups));
        QCOMPARE(card.IsWDG, watchdog);
        // Compares the start only, since the note after the COS intro depends on the number of
        // groups. Groups are tested first, so a card with any is expected to have the COS intro.
        QVERIFY(card.Log.startsWith(groups > 0 ? CosIntro
                                    : watchdog ? WatchdogIntro
                                               : GenericIntro));
        QCOMPARE(w.Shown("COSGroup"), groups > 0);
        QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  00 00 00").repeated(groups));
        QCOMPARE(w.Shown("WDGGroup"), watchdog);
        // A count of one after the card has been chosen shows that choosing it does not initialise
        // the watchdog a second time.
        QCOMPARE(keldro::CallCount("WDGInit"), std::size_t{watchdog});
    }

    // And the window knows no kind for an identifier the library serves as
    // a generic card.
    void noCardKindUnknownToTheLibrary()
    {
        const std::vector<keldro::sim::KnownDevice> known = keldro::sim::KnownDevices();
        // Tries all 65536 values of a 16-bit identifier. KindOfDevice needs no window, which keeps
        // the sweep cheap.
        for (uint32_t id = 0; id <= 0xFFFF; ++id) {
            const CardKind kind = KindOfDevice(id);
            // Neither PPIs nor a watchdog means a generic card, which the library need not list.
            if (kind.PPIs == 0 && !kind.IsWDG)
                continue;
            const bool listed =
                std::ranges::any_of(known, [id](const keldro::sim::KnownDevice &device) {
                    return device.deviceId == id;
                });
            QVERIFY2(listed, qPrintable(QString::number(id, 16)));
        }
    }

    void startCallsOnlyEnumerationAndWatchdogInit()
    {
        // Watchdog cards stand at 0, 2, 3 and 5, mixed with other kinds, and the one at 2 fails
        // its query. Any call that tests or drives a card during start would land in the list of
        // other calls.
        WindowFixture w(Bank({Card("W0", 0x3D80, 0x200), Card("C", 0x4A10, 0x210),
                              Failing(Card("W2", 0x3E80, 0x220)), Card("W3", 0x3F81, 0x230),
                              Card("G", 0x1B40, 0x240), Card("W5", 0x3F80, 0x250)}));
        std::vector<keldro::Call> other;
        std::vector<std::string> initialised;
        for (const keldro::Call &call : keldro::Journal()) {
            if (call.function == "WDGInit")
                initialised.push_back(call.args);
            else if (call.function != "GetNumCards" && call.function != "QueryCardInfo")
                other.push_back(call);
        }
        // Card 2 is missing although its identifier is a watchdog's: a card whose query failed
        // must not be initialised. The others are initialised in list order.
        QCOMPARE(initialised, (std::vector<std::string>{"0", "3", "5"}));
        QVERIFY(other.empty());
        QCOMPARE(keldro::CallCount("GetNumCards"), std::size_t{1});
        // The failed query counts as well, so there is one per card and no retry.
        QCOMPARE(keldro::CallCount("QueryCardInfo"), std::size_t{6});
    }

    void failedCardShowsEmptyView()
    {
        // The failing card has a watchdog identifier, so a hidden watchdog group shows that the
        // failure outweighs the identifier.
        WindowFixture w(Bank({Card("C", 0x4A20, 0x2C0), Failing(Card("F", 0x3F80, 0x300)),
                              Card("W", 0x3F80, 0x340)}));
        // A count of 7 puts text in the IRQ label, so the empty label expected for card 1 is a
        // real change.
        CardData[0].IRQCount = 7;
        w.Form->CardComboChange();
        QVERIFY(w.Shown("COSGroup"));

        w.Choose(1);
        QCOMPARE(w.Memo()->toPlainText(), QString());
        QCOMPARE(w.Label("GenIRQLabel"), QString());
        QVERIFY(!w.Shown("COSGroup"));
        QVERIFY(!w.Shown("WDGGroup"));
        // The list entry repeats the base of card 0, but the table must not: it keeps zero for the
        // failed card.
        QCOMPARE(CardData[1].Base, 0u);

        w.Choose(2); // positions still match card indices after a failure
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(WatchdogIntro));
        QVERIFY(w.Shown("WDGGroup"));
        QCOMPARE(CardData[2].Base, 0x340u);
    }

    void programSelectionDoesNotRefresh()
    {
        WindowFixture w(Bank({Card("G", 0x1B40, 0x2C0), Card("W", 0x3F80, 0x300)}));
        // The selection moves to the watchdog card while pane and groups stay with card 0. Code
        // that selects a card itself must therefore call CardComboChange to refresh.
        w.Cards()->setCurrentIndex(1);
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(GenericIntro));
        QVERIFY(!w.Shown("WDGGroup"));
    }

    void addLine()
    {
        WindowFixture w(Bank({Card("C", 0x4A10, 0x2C0), Card("G", 0x1B40, 0x300)}));
        // Marker texts: a line for another card must leave them alone, and a line for the selected
        // card must clear them.
        w.Control<QLabel>("TempLabel")->setText("40");
        w.Control<QLabel>("StatusLabel")->setText("05");

        // Card 0 is selected, so this line goes into the log of card 1 without touching the pane.
        w.Form->AddLine(1, QStringLiteral("to the other card"));
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(CosIntro + UnmaskNote));
        QCOMPARE(w.Label("TempLabel"), QStringLiteral("40"));
        QCOMPARE(CardData[1].Log, GenericIntro + "to the other card\r\n\r\n");

        w.Form->AddLine(0, QStringLiteral("first"));
        // An empty line still adds its two line breaks, which is why the expected log ends in
        // four.
        w.Form->AddLine(0, QString());
        const QString log = CosIntro + UnmaskNote + "first\r\n\r\n\r\n\r\n";
        QCOMPARE(CardData[0].Log, log); // the first line follows the note directly
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(log));
        QVERIFY(CaretAtEndWithoutSelection(w.Memo()));
        QCOMPARE(w.Label("TempLabel"), QString());
        QCOMPARE(w.Label("StatusLabel"), QString());

        // The line added while the card was not selected appears now, taken from its log.
        w.Choose(1);
        QCOMPARE(w.Memo()->toPlainText(),
                 WindowFixture::AsShown(GenericIntro + "to the other card\r\n\r\n"));
    }

    void refreshShowsCountAndSamples_data()
    {
        QTest::addColumn<uint32_t>("count");
        QTest::addColumn<QString>("label");
        // No count is shown as an empty label, not as "0 IRQ(s) detected".
        QTest::newRow("none") << 0u << QString();
        QTest::newRow("one") << 1u << QStringLiteral("1 IRQ(s) detected");
        // The largest 32-bit value must be printed as unsigned; as a signed number it would read
        // -1.
        QTest::newRow("largest") << 4294967295u << QStringLiteral("4294967295 IRQ(s) detected");
    }
    void refreshShowsCountAndSamples()
    {
        QFETCH(uint32_t, count);
        QFETCH(QString, label);
        WindowFixture w(Bank({Card("C", 0x4A20, 0x2C0), Card("G", 0x1B40, 0x300)}));
        // The window does not watch the table, so a direct change to it shows only after
        // CardComboChange.
        CardData[0].IRQCount = count;
        CardData[0].LastCOSData = {{0x12, 0x00, 0xFF}, {0x01, 0x02, 0x0A}};
        w.Form->CardComboChange();
        QCOMPARE(w.Label("GenIRQLabel"), label);
        // Each sample gives two spaces and three pairs of hexadecimal digits, so 0x0A appears as
        // "0A" and samples stay aligned.
        QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  12 00 FF  01 02 0A"));

        w.Choose(1); // the label keeps its text while the group is hidden
        QVERIFY(!w.Shown("COSGroup"));
        QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  12 00 FF  01 02 0A"));
        QCOMPARE(w.Label("GenIRQLabel"), QString());
        // Changed while card 0 is not selected, so the new label text must come from the table and
        // not from what the label held.
        CardData[0].LastCOSData = {{0xAB, 0xCD, 0xEF}, {0, 0, 0}};
        w.Choose(0);
        QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  AB CD EF  00 00 00"));
    }

    void userTypingIsReplaced()
    {
        WindowFixture w(Bank({Card("G", 0x1B40, 0x2C0)}));
        w.Memo()->setFocus();
        // The caret starts at the end of the log; moving it puts the typed text in front, where
        // startsWith can find it.
        w.Memo()->moveCursor(QTextCursor::Start);
        QTest::keyClicks(w.Memo(), QStringLiteral("typed"));
        QVERIFY(w.Memo()->toPlainText().startsWith(QStringLiteral("typed")));

        w.Form->CardComboChange(); // nothing changed in the log, but the typing goes
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(GenericIntro));

        QTest::keyClicks(w.Memo(), QStringLiteral("more"));
        // The pane must be rebuilt from the stored log. Appending the line to the pane's own text
        // would keep "more".
        w.Form->AddLine(0, QStringLiteral("line"));
        QCOMPARE(w.Memo()->toPlainText(), WindowFixture::AsShown(GenericIntro + "line\r\n\r\n"));
        QVERIFY(CaretAtEndWithoutSelection(w.Memo()));
    }

    void endOfLongLogInView()
    {
        WindowFixture w(Bank({Card("G", 0x1B40, 0x2C0), Card("H", 0x1B40, 0x300)}));
        // Scrolling and caret positions need a laid-out pane, so the window has to be on screen
        // first.
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        // The lines go to card 1 while card 0 is shown, so the pane meets the long log for the
        // first time when the card is chosen.
        for (int i = 0; i < 300; ++i)
            w.Form->AddLine(1, QStringLiteral("line %1").arg(i));
        w.Choose(1);
        QScrollBar *bar = w.Memo()->verticalScrollBar();
        // Without a scroll range the whole log would fit and the caret checks would pass whatever
        // the refresh did.
        QVERIFY(bar->maximum() > 0);
        QVERIFY(CaretInView(w.Memo()));

        bar->setValue(0); // the user scrolls back and selects some text
        QTextCursor selection = w.Memo()->textCursor();
        selection.setPosition(0);
        selection.setPosition(5, QTextCursor::KeepAnchor);
        w.Memo()->setTextCursor(selection);

        w.Form->AddLine(1, QStringLiteral("last"));
        QVERIFY(CaretInView(w.Memo()));
        QVERIFY(bar->value() > 0);
        QVERIFY(CaretAtEndWithoutSelection(w.Memo()));
        // A line ends in two breaks, so the document closes with two empty blocks and the text
        // sits in the one before them.
        QCOMPARE(w.Memo()->document()->lastBlock().previous().previous().text(),
                 QStringLiteral("last"));

        // Moving the scroll bar leaves the caret at the end, so the next check confirms that the
        // end is out of view before the refresh is tried.
        bar->setValue(0);
        QVERIFY(!CaretInView(w.Memo()));
        w.Form->CardComboChange(); // an unchanged log still comes back into view
        QVERIFY(CaretInView(w.Memo()));
    }

    // A log that did not change but whose pane got smaller: the refresh
    // still brings the end back into view.
    void endInViewOnceThePaneShrinks()
    {
        WindowFixture w(Bank({Card("G", 0x1B40, 0x2C0)}));
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        for (int i = 0; i < 300; ++i)
            w.Form->AddLine(0, QStringLiteral("line %1").arg(i));
        QVERIFY(CaretInView(w.Memo()));
        w.Form->resize(w.Form->width(), w.Form->height() / 2);
        // Waits for the resize to take effect and confirms that it pushed the caret out of view;
        // otherwise the refresh would have nothing to prove.
        QTRY_VERIFY(!CaretInView(w.Memo()));
        w.Form->CardComboChange();
        QVERIFY(CaretInView(w.Memo()));
    }

    // A refresh whose texts keep their controls' sizes asks for no layout,
    // which would cost the window thread a second pass at every interrupt.
    void refreshAsksNoLayout()
    {
        WindowFixture w(Bank({Card("C", 0x4A20, 0x2C0)}));
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        // Settled once showing the window asks for no more layouts.
        QTRY_VERIFY([] {
            // Each retry counts afresh while it delivers the posted events. One pass without a
            // layout request means the window has settled.
            const EventCount pass(QEvent::LayoutRequest);
            QCoreApplication::sendPostedEvents();
            return pass.Count == 0;
        }());
        // Created after settling, so requests caused by showing the window are not charged to the
        // refreshes.
        EventCount layouts(QEvent::LayoutRequest);
        const QString log = CardData[0].Log;
        // Counts from 1 to 5 keep the label at one digit, and the bytes keep two digits each, so
        // the texts do not change in length from one pass to the next.
        for (uint8_t i = 1; i <= 5; ++i) {
            w.Form->ReceiveCOSData(0, {{i, 0x20, 0x30}, {0x40, 0x50, i}});
            // Raised by hand: the final count of 5 holds only if ReceiveCOSData does not count as
            // well.
            ++CardData[0].IRQCount;
            w.Form->CardComboChange();
            // Layout requests are posted, not sent at once, so they must be delivered here to be
            // counted.
            QCoreApplication::sendPostedEvents();
        }
        QCOMPARE(w.Label("GenIRQLabel"), QStringLiteral("5 IRQ(s) detected"));
        QCOMPARE(w.Label("COSDataLabel"), QStringLiteral("  05 20 30  40 50 05"));
        // Receiving samples must not write to the log.
        QCOMPARE(CardData[0].Log, log);
        QCOMPARE(layouts.Count, 0);
    }

    void initialControls()
    {
        WindowFixture w(Bank({Card("W", 0x3F80, 0x2C0)}));
        QCOMPARE(w.Form->windowTitle(), QStringLiteral("KELDRO Sample"));
        // The design's pixels, scaled to the font in use.
        const double f = w.Form->DesignScale();
        const auto at = [f](int x, int y, int width, int height) {
            return fontscale::Scaled(QRect(x, y, width, height), f);
        };
        // Only the size is compared, since the position of the window is not fixed by the design.
        QCOMPARE(w.Form->size(), at(0, 0, 592, edition::ClientHeight).size());
        QVERIFY(w.Control<QRadioButton>("SoftRestartRadio")->isChecked());
        QVERIFY(!w.Control<QRadioButton>("MostlySoftRestartRadio")->isChecked());
        QVERIFY(!w.Control<QRadioButton>("NoRestartRadio")->isChecked());
        QVERIFY(!w.Control<QCheckBox>("DisableWDGCheck")->isChecked());
        QCOMPARE(w.Control<QLineEdit>("OffsetEdit")->text(), QStringLiteral("0"));
        QCOMPARE(w.Control<QLineEdit>("DataEdit")->text(), QStringLiteral("FF"));
        QCOMPARE(w.Control<QAbstractButton>("MostlySoftRestartRadio")->text(),
                 QStringLiteral("\"Mostly Soft\" Restart"));
        QVERIFY(!w.Form->findChild<QTimer *>("WDGTime")->isActive());
        // The interval is set in advance, but the timer must stay stopped until a test of the
        // watchdog needs it.
        QCOMPARE(w.Form->findChild<QTimer *>("WDGTime")->interval(), 100);

        // The BAR row takes 32 design pixels at the top of the register group. That group grows
        // from 177 to 209, and what lies below moves down: OffsetEdit goes from 16 to 48. The
        // watchdog group has its own column and stays put.
        const int shift = edition::Bar ? 32 : 0;
        QCOMPARE(w.Control("RegisterGroup")->geometry(), at(8, 0, 168, 177 + shift));
        QCOMPARE(w.Control("OffsetEdit")->geometry(), at(64, 16 + shift, 96, 21));
        QCOMPARE(w.Control("Write8Button")->geometry(), at(88, 144 + shift, 72, 24));
        QCOMPARE(w.Control("GenGroup")->geometry(), at(8, 184 + shift, 168, 105));
        QCOMPARE(w.Control("COSGroup")->geometry(), at(8, 296 + shift, 168, 65));
        QCOMPARE(w.Control("WDGGroup")->geometry(), at(188, 0, 168, 337));
        if constexpr (edition::Bar) {
            auto *bars = w.Control<QComboBox>("BARCombo");
            QCOMPARE(bars->geometry(), at(64, 16, 96, 21));
            QCOMPARE(bars->currentText(), QStringLiteral("Main"));
            QCOMPARE(bars->count(), 3);
            QCOMPARE(bars->itemText(1), QStringLiteral("Status"));
            QCOMPARE(bars->itemText(2), QStringLiteral("Aux"));
            QCOMPARE(w.Control<QLabel>("Label3")->text(), QStringLiteral("&BAR:"));
        }
    }

    void tabOrder()
    {
        WindowFixture w(Bank({Card("W", 0x3F80, 0x2C0)}));
        QStringList expected{"LogMemo", "CardCombo"};
        if constexpr (edition::Bar)
            expected << "BARCombo";
        expected << QStringList{"OffsetEdit",
                                "DataEdit",
                                "Read32Button",
                                "Write32Button",
                                "Read16Button",
                                "Write16Button",
                                "Read8Button",
                                "Write8Button",
                                "GenIRQButton",
                                "AbortButton",
                                "WDGIRQButton",
                                "SoftRestartRadio",
                                "MostlySoftRestartRadio",
                                "DisableWDGCheck",
                                "NoRestartRadio",
                                "GoWDGButton",
                                "CancelWDGButton",
                                "TempButton",
                                "StatusButton",
                                "RebootButton"};
        QStringList order;
        QWidget *widget = w.Memo();
        // The focus chain is a ring, so the walk ends when it comes back to the pane it started
        // from.
        do {
            // Leaves out widgets that Tab skips, widgets hidden themselves, and Qt's inner
            // widgets, whose names start with "qt_".
            if (widget->focusPolicy() & Qt::TabFocus && !widget->isHidden() &&
                !widget->objectName().startsWith(u"qt_"))
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != w.Memo());
        // The button's group is hidden but the button itself is not, so isHidden is false for it
        // and the walk picks it up.
        order.removeAll(QStringLiteral("COSIRQButton")); // hidden with the watchdog card
        QCOMPARE(order, expected);
    }

    void resizeGivesRoomToTheLog()
    {
        WindowFixture w(Bank({Card("W", 0x3F80, 0x2C0)}));
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        // The design's pixels, scaled to the font in use.
        const double f = w.Form->DesignScale();
        // Scales positions of edges, and sizes are then differences of scaled edges. Neighbours
        // such as the panel and the pane thus share an edge without a gap from rounding.
        const auto px = [f](int design) { return fontscale::Edge(design, f); };
        const int width = px(592);
        const int height = px(edition::ClientHeight);
        QTRY_COMPARE(w.Memo()->geometry(),
                     QRect(px(369), px(40), width - px(369), height - px(40)));
        QCOMPARE(w.Control("ControlPanel")->geometry(), QRect(0, px(40), px(369), height - px(40)));

        // The extra 300 are real pixels, not design pixels. At a scale of 1 the pane grows from
        // 223 to 523 wide, while the control panel keeps its 369 and gains only height.
        const QSize larger(width + 300, height + 300);
        w.Form->resize(larger);
        QTRY_COMPARE(w.Memo()->geometry(),
                     QRect(px(369), px(40), larger.width() - px(369), larger.height() - px(40)));
        QCOMPARE(w.Control("ControlPanel")->geometry(),
                 QRect(0, px(40), px(369), larger.height() - px(40)));
        QCOMPARE(w.Cards()->geometry().left(), px(8));
        // QRect's right is left plus width less one, so this means the list reaches the window's
        // right edge.
        QCOMPARE(w.Cards()->geometry().right(), larger.width() - 1);
        QCOMPARE(w.Control("WDGGroup")->geometry(), fontscale::Scaled(QRect(188, 0, 168, 337), f));
    }

    void accelerators_data()
    {
        QTest::addColumn<Qt::Key>("key");
        QTest::addColumn<QString>("target");
        QTest::newRow("offset") << Qt::Key_O << QStringLiteral("OffsetEdit");
        QTest::newRow("data") << Qt::Key_D << QStringLiteral("DataEdit");
        if constexpr (edition::Bar)
            QTest::newRow("bar") << Qt::Key_B << QStringLiteral("BARCombo");
    }
    void accelerators()
    {
        QFETCH(Qt::Key, key);
        QFETCH(QString, target);
        WindowFixture w(Bank({Card("G", 0x1B40, 0x2C0)}));
        w.Form->show();
        // Keyboard focus and shortcuts need an active window, hence the wait for activation and
        // not just for exposure.
        w.Form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.Form.get()));
        // Starts the focus away from the targets, so that only the accelerator can have moved it
        // there.
        w.Memo()->setFocus();
        QTest::keyClick(w.Form.get(), key, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget()->objectName(), target);
    }

    void fullStopRule_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // A full stop is added after a letter or a slash. It is left off after a full stop, quote,
        // closing bracket or comma, and an empty message stays empty.
        QTest::newRow("letter") << "'$G1' is not a valid integer value"
                                << "'$G1' is not a valid integer value.";
        QTest::newRow("full stop") << "No BAR selected."
                                   << "No BAR selected.";
        QTest::newRow("quote") << "Invalid BAR \"X\""
                               << "Invalid BAR \"X\"";
        QTest::newRow("closing bracket") << "odd)"
                                         << "odd)";
        QTest::newRow("comma") << "odd,"
                               << "odd,";
        QTest::newRow("slash") << "odd/"
                               << "odd/.";
        QTest::newRow("empty") << ""
                               << "";
    }
    void fullStopRule()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(WithFullStop(message), shown);
    }
};

// Creates the QApplication that the widgets need, then runs the slots. The moc output is included
// below because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(WindowTest)
#include "WindowTest.moc"
