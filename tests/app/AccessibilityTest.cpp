// What a screen reader finds in the window: every control answers with a
// name, read through Qt's accessibility interfaces as assistive tools read
// it, in both editions.
#include "Edition.h"
#include "WindowFixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLineEdit>
#include <QTest>

namespace {

QString AccessibleText(QWidget *control, QAccessible::Text which)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
    return accessible != nullptr ? accessible->text(which) : QString();
}

// Labels whose text is a value the program shows.
bool ShowsValue(const QWidget *control)
{
    static const QStringList values{"GenIRQLabel", "COSDataLabel", "TempLabel", "StatusLabel"};
    return values.contains(control->objectName());
}

keldro::BankSetup WatchdogBank()
{
    keldro::BankSetup bank;
    bank.cards = {Card("Sim Watchdog Timer", 0x3F80, 0x2A0)};
    return bank;
}

} // namespace

class AccessibilityTest : public QObject
{
    Q_OBJECT

private slots:
    void everyControlHasAName()
    {
        WindowFixture window(keldro::sim::DefaultBank());
        QStringList controls;
        for (QWidget *control : window.Form->findChildren<QWidget *>()) {
            const QString name = control->objectName();
            // The design's controls, not Qt's own parts (viewports, scroll bars).
            if (name.isEmpty() || name.startsWith(u"qt_") || name == u"centralWidget" ||
                ShowsValue(control))
                continue;
            controls << name;
            QVERIFY2(!AccessibleText(control, QAccessible::Name).isEmpty(), qPrintable(name));
        }
        // The walk met the whole design: 35 widgets (the timer is none),
        // and the BAR edition's two more.
        QCOMPARE(controls.size() + 4, edition::Bar ? 37 : 35);
    }

    void namesSayWhatEachControlIs_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");

        auto row = [](const char *control, const char *name) {
            QTest::newRow(control) << QString::fromLatin1(control) << QString::fromLatin1(name);
        };
        row("CardCombo", "Card");
        row("LogMemo", "Card log");
        row("OffsetEdit", "Register offset (hex)");
        row("DataEdit", "Register data (hex)");
        row("Read32Button", "Read 32");
        row("GenIRQButton", "Detect Generic IRQs");
        row("SoftRestartRadio", "\"Soft\" Restart");
        row("DisableWDGCheck", "Disable Watchdog Timer");
        row("RegisterGroup", "Registers (Hex)");
        row("Label1", "Offset:"); // the accelerator's ampersand is not read out
        if (edition::Bar) {
            row("BARCombo", "BAR");
            row("Label3", "BAR:");
        }
    }

    void namesSayWhatEachControlIs()
    {
        QFETCH(QString, control);
        QFETCH(QString, name);
        WindowFixture window(keldro::sim::DefaultBank());
        QWidget *widget = window.Control(control.toLatin1().constData());
        QVERIFY(widget != nullptr);
        // On Linux Qt reads out a drop-down list's selection as its name and
        // leaves the name set here to other platforms.
        if (qobject_cast<QComboBox *>(widget) != nullptr)
            QCOMPARE(widget->accessibleName(), name);
        else
            QCOMPARE(AccessibleText(widget, QAccessible::Name), name);
    }

    void valueLabelsReadOutTheirValue()
    {
        WindowFixture window(WatchdogBank());
        for (const char *label : {"GenIRQLabel", "COSDataLabel", "TempLabel", "StatusLabel"})
            QVERIFY2(!AccessibleText(window.Control(label), QAccessible::Description).isEmpty(),
                     label);

        window.Control<QAbstractButton>("TempButton")->click();
        window.Control<QAbstractButton>("StatusButton")->click();
        QCOMPARE(AccessibleText(window.Control("TempLabel"), QAccessible::Name),
                 window.Label("TempLabel"));
        QVERIFY(!window.Label("TempLabel").isEmpty());
        QCOMPARE(AccessibleText(window.Control("StatusLabel"), QAccessible::Name),
                 window.Label("StatusLabel"));
        QCOMPARE(AccessibleText(window.Control("StatusLabel"), QAccessible::Description),
                 QStringLiteral("Status read (hex)"));
    }
};

QTEST_MAIN(AccessibilityTest)
#include "AccessibilityTest.moc"
