// The default error report: an error raised in a handler ends the handler and
// is shown in a critical message box; the program goes on.
#pragma once

#include <QString>

#include <functional>
#include <stdexcept>

class QWidget;

// An error a handler raises for the user to see (an invalid number, no BAR).
class HandlerError : public std::runtime_error
{
public:
    explicit HandlerError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    // Whole, even past a NUL the user typed, where what() stops.
    QString message() const { return m_message; }

private:
    QString m_message;
};

// A full stop is added when the message's last character sorts above it.
QString WithFullStop(const QString &message);

// Shows the report, titled with the application's display name.
void ReportError(QWidget *parent, const QString &message);

// Tests capture the report instead of opening a modal box. Pass an empty
// function to restore the box.
using ErrorReportHook = std::function<void(const QString &title, const QString &text)>;
void SetErrorReportHook(ErrorReportHook hook);
