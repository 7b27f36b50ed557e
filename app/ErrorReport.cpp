/*
 * Completes an error message and hands it to the installed hook or, with none set, to a modal box
 * that returns once dismissed.
 */
#include "ErrorReport.h"

#include <QGuiApplication>
#include <QMessageBox>

namespace {

// Created on first use, so it does not depend on static initialisation order; it starts empty,
// which selects the box.
ErrorReportHook &Hook()
{
    static ErrorReportHook hook;
    return hook;
}

} // namespace

QString WithFullStop(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void ReportError(QWidget *parent, const QString &message)
{
    const QString title = QGuiApplication::applicationDisplayName();
    const QString text = WithFullStop(message);
    if (Hook()) {
        Hook()(title, text);
        return;
    }
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

void SetErrorReportHook(ErrorReportHook hook)
{
    Hook() = std::move(hook);
}
