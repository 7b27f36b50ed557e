// The window's design scaled to the font: with desktop fonts of several
// families and sizes every text of the design is shown whole, and the
// arrangement, tab order and resize rule are those of the design, only
// larger. Qt's own high-DPI scaling comes on top, never twice.
#include "Edition.h"
#include "WindowFixture.h"
#include "support/ChildProcess.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTest>
#include <QWindow>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Sent by highDpiScalingNotAppliedTwice() to a second run of this program. main() looks for it
// only as the first argument and then runs RunHighDpiChild() instead of the tests.
const char *const HighDpiChildSwitch = "--report-scaled-window";

// The design: each control's container and place at the design font, in
// the keyboard's tab order.
struct Placed
{
    // The control's object name; the lookups and TabChain() both go by it.
    const char *name;
    const char *container;
    // Relative to the container, as QWidget::geometry() is, so only places with the same container
    // can be compared.
    QRect place;
};

// The order of the entries is itself tested: it gives the expected tab order, which is not top to
// bottom everywhere. SoftRestartRadio at y 56 comes before MostlySoftRestartRadio at y 40.
std::vector<Placed> Design()
{
    // With the selector, all that lies below it moves down by 32: OffsetEdit from y 16 to 48,
    // GenGroup from 184 to 216. WDGGroup stands in the other column and keeps its place.
    const int row = edition::Bar ? 32 : 0; // the BAR selector's row
    std::vector<Placed> design{{"RegisterGroup", "ControlPanel", {8, 0, 168, 177 + row}}};
    if constexpr (edition::Bar) {
        design.push_back({"Label3", "RegisterGroup", {8, 16, 48, 21}});
        design.push_back({"BARCombo", "RegisterGroup", {64, 16, 96, 21}});
    }
    // Some buttons reach one pixel row into the label below: GenIRQButton covers rows 16 to 40 and
    // GenIRQLabel starts at 40. The overlap check in textsWholeInAnyFont() allows for these pairs.
    const std::vector<Placed> rest{
        {"Label1", "RegisterGroup", {8, 16 + row, 48, 21}},
        {"OffsetEdit", "RegisterGroup", {64, 16 + row, 96, 21}},
        {"Label2", "RegisterGroup", {8, 48 + row, 48, 21}},
        {"DataEdit", "RegisterGroup", {64, 48 + row, 96, 21}},
        {"Read32Button", "RegisterGroup", {8, 80 + row, 72, 24}},
        {"Write32Button", "RegisterGroup", {88, 80 + row, 72, 24}},
        {"Read16Button", "RegisterGroup", {8, 112 + row, 72, 24}},
        {"Write16Button", "RegisterGroup", {88, 112 + row, 72, 24}},
        {"Read8Button", "RegisterGroup", {8, 144 + row, 72, 24}},
        {"Write8Button", "RegisterGroup", {88, 144 + row, 72, 24}},
        {"GenGroup", "ControlPanel", {8, 184 + row, 168, 105}},
        {"GenIRQButton", "GenGroup", {8, 16, 152, 25}},
        {"GenIRQLabel", "GenGroup", {8, 40, 152, 17}},
        {"AbortButton", "GenGroup", {8, 72, 152, 25}},
        {"COSGroup", "ControlPanel", {8, 296 + row, 168, 65}},
        {"COSIRQButton", "COSGroup", {8, 16, 152, 25}},
        {"COSDataLabel", "COSGroup", {8, 40, 152, 17}},
        {"WDGGroup", "ControlPanel", {188, 0, 168, 337}},
        {"WDGIRQButton", "WDGGroup", {8, 16, 153, 24}},
        {"SoftRestartRadio", "WDGGroup", {8, 56, 153, 16}},
        {"MostlySoftRestartRadio", "WDGGroup", {8, 40, 153, 16}},
        {"DisableWDGCheck", "WDGGroup", {8, 88, 153, 16}},
        {"NoRestartRadio", "WDGGroup", {8, 72, 153, 16}},
        {"GoWDGButton", "WDGGroup", {8, 120, 153, 25}},
        {"CancelWDGButton", "WDGGroup", {8, 152, 153, 25}},
        {"TempButton", "WDGGroup", {8, 192, 153, 25}},
        {"TempLabel", "WDGGroup", {8, 216, 153, 17}},
        {"StatusButton", "WDGGroup", {8, 248, 153, 25}},
        {"StatusLabel", "WDGGroup", {8, 272, 153, 17}},
        {"RebootButton", "WDGGroup", {8, 304, 153, 25}},
    };
    design.insert(design.end(), rest.begin(), rest.end());
    return design;
}

int Edge(int design, double factor)
{
    return static_cast<int>(std::lround(design * factor));
}

// Scales the edges and takes the size from them, so that edges which meet in the design still meet
// after rounding. At factor 1.3, top 16 and height 25 give edges 21 and 53, a height of 32, where
// scaling the height alone would give 33. The 1 comes off because QRect's corner points are
// inclusive.
QRect Scaled(const QRect &design, double factor)
{
    return QRect(QPoint(Edge(design.left(), factor), Edge(design.top(), factor)),
                 QPoint(Edge(design.left() + design.width(), factor) - 1,
                        Edge(design.top() + design.height(), factor) - 1));
}

// Why a control's text is cut, or empty when it is shown whole: the text's
// advance and height, and what the style draws beside it, within the
// control's size.
QString Cut(const QWidget &control)
{
    const QStyle *style = control.style();
    const auto metric = [&](QStyle::PixelMetric which) {
        return style->pixelMetric(which, nullptr, &control);
    };
    // Measures the text as drawn: the ampersand marking a mnemonic takes no width.
    const auto text = [&](const QString &shown) {
        return control.fontMetrics().size(Qt::TextShowMnemonic, shown);
    };
    // Both dimensions must fit. The message names the control and both sizes, so a failed row can
    // be understood from its log alone.
    const auto within = [&](QSize need, QSize room) {
        return need.width() <= room.width() && need.height() <= room.height()
                   ? QString()
                   : QStringLiteral("%1 needs %2 x %3 in %4 x %5")
                         .arg(control.objectName())
                         .arg(need.width())
                         .arg(need.height())
                         .arg(room.width())
                         .arg(room.height());
    };
    // The frame counts on both sides, the button margin in the width only. With a frame of 2 and a
    // margin of 6, a text of 60 x 16 needs 70 x 20.
    if (auto *button = qobject_cast<const QPushButton *>(&control)) {
        const int frame = 2 * metric(QStyle::PM_DefaultFrameWidth);
        return within(text(button->text()) + QSize(frame + metric(QStyle::PM_ButtonMargin), frame),
                      button->size());
    }
    // Indicator and text stand side by side, so their widths add up, while the height needed is
    // that of the taller one. The zero width given to expandedTo() leaves the sum as it is.
    if (auto *radio = qobject_cast<const QRadioButton *>(&control)) {
        const QSize need =
            text(radio->text()) + QSize(metric(QStyle::PM_ExclusiveIndicatorWidth) +
                                            metric(QStyle::PM_RadioButtonLabelSpacing),
                                        0);
        return within(need.expandedTo({0, metric(QStyle::PM_ExclusiveIndicatorHeight)}),
                      radio->size());
    }
    if (auto *check = qobject_cast<const QCheckBox *>(&control)) {
        const QSize need =
            text(check->text()) +
            QSize(metric(QStyle::PM_IndicatorWidth) + metric(QStyle::PM_CheckBoxLabelSpacing), 0);
        return within(need.expandedTo({0, metric(QStyle::PM_IndicatorHeight)}), check->size());
    }
    if (auto *label = qobject_cast<const QLabel *>(&control))
        return within(text(label->text()), label->contentsRect().size());
    // Every item is measured, not just the current one, since any of them may be selected later.
    // The room is the style's edit field, which leaves out the arrow and the frame.
    if (auto *combo = qobject_cast<const QComboBox *>(&control)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        const QRect field = style->subControlRect(QStyle::CC_ComboBox, &option,
                                                  QStyle::SC_ComboBoxEditField, combo);
        for (int i = 0; i < combo->count(); ++i) {
            const QString cut = within(text(combo->itemText(i)), field.size());
            if (!cut.isEmpty())
                return combo->itemText(i) + u' ' + cut;
        }
    }
    // Reached by a combo box whose items all fit, and by kinds not measured here, such as group
    // boxes and line edits. Group titles are checked through Title() instead.
    return {};
}

// The group's title, where the style draws it within the group.
QRect Title(const QGroupBox &group)
{
    // initFrom() copies only what all widgets have, such as rectangle, font and state. The text,
    // alignment and subcontrols must be set by hand, or the style would place the label without
    // knowing the title.
    QStyleOptionGroupBox option;
    option.initFrom(&group);
    option.text = group.title();
    option.textAlignment = group.alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    return group.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel,
                                         &group);
}

// Follows the focus chain, a ring through the window's widgets, once round from the given widget.
// Names outside the design and controls that Tab skips are left out. The starting point decides
// which name comes first, so the caller starts at the memo.
QStringList TabChain(QWidget *from, const std::vector<Placed> &design)
{
    QStringList chain;
    QWidget *widget = from;
    do {
        const QString name = widget->objectName();
        if (std::any_of(design.begin(), design.end(),
                        [&](const Placed &p) { return name == QLatin1StringView(p.name); }) &&
            widget->focusPolicy() & Qt::TabFocus)
            chain << name;
        widget = widget->nextInFocusChain();
    } while (widget != from);
    return chain;
}

// Parent and child process both build their window from this bank, so their layouts can be
// compared.
keldro::BankSetup WatchdogBank()
{
    keldro::BankSetup bank;
    bank.cards = {Card("Watchdog", 0x3F80, 0x2C0)};
    return bank;
}

// The scaled design as this process sees it: factor, control panel width
// and the watchdog group's place.
QString Layout(const WindowFixture &w)
{
    // Sizes are in Qt's logical pixels, which QT_SCALE_FACTOR leaves alone. A factor of 1.25 gives
    // "1.250000 461 235,0 210x421".
    const QRect group = w.Control("WDGGroup")->geometry();
    return QStringLiteral("%1 %2 %3,%4 %5x%6")
        .arg(w.Form->DesignScale(), 0, 'f', 6)
        .arg(w.Control("ControlPanel")->width())
        .arg(group.x())
        .arg(group.y())
        .arg(group.width())
        .arg(group.height());
}

// Set in both processes: the factor depends on the font, so another font in either would make the
// reports differ.
const QFont ChildFont(QStringLiteral("DejaVu Sans"), 10);

// Prints two lines, the layout and the device pixel ratio, which the parent compares to the
// letter. Any further output on stdout would break that comparison.
int RunHighDpiChild(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Must come before the window is built, so that the window is scaled to this font.
    QApplication::setFont(ChildFont);
    WindowFixture w(WatchdogBank());
    // Then the ratio of device pixels, which proves the scale factor is in force.
    std::printf("%s\n%g\n", qPrintable(Layout(w)), w.Form->devicePixelRatio());
    return 0;
}

} // namespace

class FontScaleTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around every data row, even a failing one, so no row's
    // font carries over to the next.
    void init() { m_font = QApplication::font(); }
    void cleanup() { QApplication::setFont(m_font); }

    void textsWholeInAnyFont_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("points");
        for (int points : {8, 9, 10, 12})
            QTest::addRow("DejaVu Sans %d", points) << QStringLiteral("DejaVu Sans") << points;
        QTest::newRow("Liberation Sans 10") << QStringLiteral("Liberation Sans") << 10;
        QTest::newRow("Cantarell 11") << QStringLiteral("Cantarell") << 11;
        QTest::newRow("Noto Sans 10") << QStringLiteral("Noto Sans") << 10;
    }
    void textsWholeInAnyFont()
    {
        QFETCH(QString, family);
        QFETCH(int, points);
        QApplication::setFont(QFont(family, points));
        // fontconfig hands another family for a missing one without a word.
        const QFontInfo font(QApplication::font());
        // Without this check a row could pass with a substitute font and say nothing about the
        // family it names.
        QCOMPARE(font.family(), family);
        QCOMPARE(font.pointSize(), points);

        WindowFixture w(WatchdogBank());
        const double f = w.Form->DesignScale();
        qInfo("%s %d pt (%d px): factor %.4f", qPrintable(family), points, font.pixelSize(), f);
        // A small font never shrinks the design.
        QVERIFY(f >= 1.0);
        // A lower bound only, so a larger factor passes too. A font of 13 px needs at least 13 /
        // 11, about 1.18; the 1e-9 absorbs floating-point error.
        QVERIFY(f >= font.pixelSize() / 11.0 - 1e-9);

        const std::vector<Placed> design = Design();
        for (const Placed &placed : design) {
            QWidget *control = w.Control(placed.name);
            // A missing control ends the test here, so the later loops use the same names without
            // checking again.
            QVERIFY2(control, placed.name);
            QCOMPARE(control->parentWidget()->objectName(), QLatin1StringView(placed.container));
            QCOMPARE(control->geometry(), Scaled(placed.place, f));
            const QString cut = Cut(*control);
            QVERIFY2(cut.isEmpty(), qPrintable(cut));
        }

        // Siblings keep their order left to right and top to bottom, and
        // overlap only where the design has a button and the label under it
        // share a pixel row.
        for (const Placed &a : design) {
            // Visits each pair in both orders. Two controls with equal left or top edges in the
            // design must therefore stay exactly aligned, as neither may come before the other.
            for (const Placed &b : design) {
                if (&a == &b || std::strcmp(a.container, b.container) != 0)
                    continue;
                const QRect ra = w.Control(a.name)->geometry();
                const QRect rb = w.Control(b.name)->geometry();
                const QString pair = QLatin1StringView(a.name) + u'/' + QLatin1StringView(b.name);
                QVERIFY2((a.place.left() < b.place.left()) == (ra.left() < rb.left()),
                         qPrintable(pair));
                QVERIFY2((a.place.top() < b.place.top()) == (ra.top() < rb.top()),
                         qPrintable(pair));
                const QRect shared = ra.intersected(rb);
                if (a.place.intersects(b.place)) {
                    QCOMPARE(a.place.intersected(b.place).height(), 1);
                    // One design row spans at most the factor rounded up: at 1.3 the shared part
                    // may be 2 pixels high.
                    QVERIFY2(shared.height() <= std::ceil(f), qPrintable(pair));
                } else {
                    QVERIFY2(shared.isEmpty(), qPrintable(pair));
                }
            }
        }

        // Group titles whole, inside their group and clear of its first control.
        for (const char *name : {"RegisterGroup", "GenGroup", "COSGroup", "WDGGroup"}) {
            auto *group = w.Control<QGroupBox>(name);
            const QRect title = Title(*group);
            // Starts at the group's height, then falls to the top of the highest direct child.
            int firstTop = group->height();
            for (const QWidget *control :
                 group->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
                firstTop = std::min(firstTop, control->y());
            QVERIFY2(group->rect().contains(title), name);
            QVERIFY2(title.width() >= group->fontMetrics().horizontalAdvance(group->title()), name);
            // bottom() is the title's last row, so strictly less means that title and control
            // share none.
            QVERIFY2(title.bottom() < firstTop, name);
        }

        // Labels and groups take no Tab focus and drop out; what remains keeps the order of
        // Design().
        QStringList tabOrder;
        for (const Placed &placed : design) {
            if (w.Control(placed.name)->focusPolicy() & Qt::TabFocus)
                tabOrder << QLatin1StringView(placed.name);
        }
        QCOMPARE(TabChain(w.Memo(), design), tabOrder);

        // Opens at the scaled client size, within the screen's available area.
        const QSize available = w.Form->screen()->availableGeometry().size();
        // Each dimension is limited on its own. At factor 1.5 the width is 888, or 800 on a screen
        // with only 800 available.
        const QSize client =
            QSize(Edge(592, f), Edge(edition::ClientHeight, f)).boundedTo(available);
        QCOMPARE(w.Form->size(), client);

        // Extra width and height go to the log; the panel and groups stay.
        w.Form->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.Form.get()));
        const int strip = Edge(40, f);
        const int panel = Edge(369, f);
        // Retries while events are processed, since the new geometry may not be in place at once.
        // The same holds after the resize below.
        QTRY_COMPARE(w.Memo()->geometry(),
                     QRect(panel, strip, client.width() - panel, client.height() - strip));
        QCOMPARE(w.Control("ControlPanel")->geometry(),
                 QRect(0, strip, panel, client.height() - strip));
        const QSize larger = client + QSize(300, 200);
        w.Form->resize(larger);
        QTRY_COMPARE(w.Memo()->geometry(),
                     QRect(panel, strip, larger.width() - panel, larger.height() - strip));
        QCOMPARE(w.Control("ControlPanel")->geometry(),
                 QRect(0, strip, panel, larger.height() - strip));
        QCOMPARE(w.Cards()->x(), Edge(8, f));
        QCOMPARE(w.Cards()->y(), Edge(8, f));
        // The card list ends at the window's last pixel column, so it grows with the window while
        // its left and top stay.
        QCOMPARE(w.Cards()->geometry().right(), larger.width() - 1);
        for (const Placed &placed : design)
            QCOMPARE(w.Control(placed.name)->geometry(), Scaled(placed.place, f));
    }

    // QT_SCALE_FACTOR is read when the application starts: a child process
    // runs the window with it and reports what it sees.
    void highDpiScalingNotAppliedTwice()
    {
        QApplication::setFont(ChildFont);
        WindowFixture w(WatchdogBank());
        // The parent has to run unscaled, or equal reports would prove nothing about the child's
        // factor of 2.
        QCOMPARE(w.Form->devicePixelRatio(), 1.0);

        // Starts this same executable again. The offscreen platform spares the child a display.
        sockettest::ChildProcess child(
            QCoreApplication::applicationFilePath().toStdString(), {HighDpiChildSwitch},
            {{"QT_SCALE_FACTOR", "2"}, {"QT_QPA_PLATFORM", "offscreen"}});
        QVERIFY2(child.started(), "cannot start the child");
        child.CloseInput();
        QCOMPARE(child.Wait(), 0);
        // Equal layouts mean that the design factor did not grow with the pixel ratio. The final 2
        // shows that the ratio did apply, so the match is not due to an ignored variable.
        QCOMPARE(QString::fromStdString(child.Output()), Layout(w) + QStringLiteral("\n2\n"));
    }

private:
    QFont m_font;
};

int main(int argc, char **argv)
{
    // Decided before any QApplication exists, as a process may have only one and the child creates
    // its own. Passing a count of 1 hides the switch from Qt.
    if (argc > 1 && std::strcmp(argv[1], HighDpiChildSwitch) == 0)
        return RunHighDpiChild(1, argv);
    QApplication application(argc, argv);
    FontScaleTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "FontScaleTest.moc"
