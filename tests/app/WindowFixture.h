// A main window on a simulated bank of the test's choosing, with the error
// report captured instead of shown.
#pragma once

#include "ErrorReport.h"
#include "MainUnit.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <keldro/sim/Control.h>
#include <memory>

class WindowFixture
{
public:
    explicit WindowFixture(const keldro::BankSetup &bank)
    {
        keldro::UseBank(bank);
        SetErrorReportHook(
            [this](const QString &title, const QString &text) { Reports << title + u'|' + text; });
        Form = std::make_unique<TMainForm>();
    }
    ~WindowFixture()
    {
        Form.reset();
        SetErrorReportHook({});
    }
    WindowFixture(const WindowFixture &) = delete;
    WindowFixture &operator=(const WindowFixture &) = delete;

    template <typename T = QWidget> T *Control(const char *name) const
    {
        return Form->findChild<T *>(QLatin1StringView(name));
    }
    QComboBox *Cards() const { return Control<QComboBox>("CardCombo"); }
    // As the user picks an entry: the program's own selection raises no event.
    void Choose(int card) const
    {
        Cards()->setCurrentIndex(card);
        emit Cards()->activated(card);
    }
    QPlainTextEdit *Memo() const { return Control<QPlainTextEdit>("LogMemo"); }
    QString Label(const char *name) const { return Control<QLabel>(name)->text(); }
    bool Shown(const char *group) const { return !Control<QGroupBox>(group)->isHidden(); }
    QStringList Entries() const
    {
        QStringList entries;
        for (int i = 0; i < Cards()->count(); ++i)
            entries << Cards()->itemText(i);
        return entries;
    }
    // The pane shows line breaks as "\n"; logs keep "\r\n".
    static QString AsShown(QString log)
    {
        return log.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    }

    std::unique_ptr<TMainForm> Form;
    QStringList Reports;
};

inline keldro::CardSetup Card(const char *name, uint32_t deviceId, uint32_t base)
{
    keldro::CardSetup card;
    card.name = name;
    card.deviceId = deviceId;
    card.base = base;
    return card;
}
