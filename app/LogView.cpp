/*
 * Keeps the pane in step with a card's log by comparing what was last written with what is given,
 * then appending the tail or replacing the whole text.
 */
#include "LogView.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

LogView::LogView(QPlainTextEdit *pane) : QObject(pane), m_pane(pane)
{
    // The signal also fires for changes made by Write, hence the m_writing check.
    connect(m_pane->document(), &QTextDocument::contentsChanged, this, [this] {
        if (!m_writing)
            m_userEdited = true;
    });
}

void LogView::ShowLog(int card, const QString &log)
{
    // With 40 characters shown and a log of 55, the last 15 are appended; a log shorter than 40 is
    // written afresh, which also keeps sliced within range.
    const bool sameText = card == m_card && !m_userEdited && log.size() >= m_shown;
    if (!sameText)
        Write(log, false);
    else if (log.size() > m_shown)
        Write(log.sliced(m_shown), true);
    m_card = card;
    m_shown = log.size();
    MoveCaretToEnd();
}

void LogView::ShowText(const QString &text)
{
    Write(text, false);
    m_card = -1;
    m_shown = 0;
}

void LogView::Write(const QString &text, bool append)
{
    m_writing = true;
    if (append) {
        QTextCursor end(m_pane->document());
        end.movePosition(QTextCursor::End);
        end.insertText(text); // takes "\r\n" as one line break
    } else {
        m_pane->setPlainText(text);
    }
    m_writing = false;
    m_userEdited = false;
}

void LogView::MoveCaretToEnd()
{
    QTextCursor caret = m_pane->textCursor();
    if (!caret.atEnd() || caret.hasSelection()) {
        caret.movePosition(QTextCursor::End);
        m_pane->setTextCursor(caret);
    }
    m_pane->ensureCursorVisible();
}
