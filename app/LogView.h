// The log pane: shows one card's log with the caret after its last character
// and the end in view.
#pragma once

#include <QObject>
#include <QString>

class QPlainTextEdit;

// Showing a log costs time in proportion to what changed since the pane last
// showed it, not to the log's length: logs only grow, so when the same card is
// shown again and the user has not typed into the pane, only the new tail is
// appended.
class LogView : public QObject
{
    Q_OBJECT
public:
    explicit LogView(QPlainTextEdit *pane);

    void ShowLog(int card, const QString &log);
    // Text that belongs to no card (the no-cards message).
    void ShowText(const QString &text);

private:
    void Write(const QString &text, bool append);
    void MoveCaretToEnd();

    QPlainTextEdit *m_pane;
    int m_card = -1;        // card whose log the pane shows, -1 for none
    qsizetype m_shown = 0;  // characters of that log the pane shows
    bool m_writing = false; // the pane's changes are ours, not the user's
    bool m_userEdited = false;
};
