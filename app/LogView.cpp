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
    const bool sameText = card == m_card && !m_userEdited && log.size() >= m_shown;
    const bool written = !sameText || log.size() > m_shown;
    if (!sameText)
        Write(log, false);
    else if (log.size() > m_shown)
        Write(log.sliced(m_shown), true);
    m_card = card;
    m_shown = log.size();
    MoveCaretToEnd(written);
}

void LogView::ShowText(const QString &text)
{
    Write(text, false);
    m_card = -1;
    m_shown = 0;
    m_endInView.reset();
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

void LogView::MoveCaretToEnd(bool written)
{
    QTextCursor caret = m_pane->textCursor();
    const bool moved = !caret.atEnd() || caret.hasSelection();
    if (moved) {
        caret.movePosition(QTextCursor::End);
        m_pane->setTextCursor(caret);
    }
    // Bringing the end into view lays out the caret's line, the costliest
    // part of a refresh. Where neither the text, the caret, the scroll nor
    // the pane's size changed since it last did, the end is still in view;
    // a user who scrolled away changed the scroll, and gets the end back.
    if (!written && !moved && m_endInView == ScrollNow())
        return;
    m_pane->ensureCursorVisible();
    m_endInView = ScrollNow();
}

LogView::Scroll LogView::ScrollNow() const
{
    return {m_pane->verticalScrollBar()->value(), m_pane->verticalScrollBar()->maximum(),
            m_pane->horizontalScrollBar()->value(), m_pane->viewport()->size()};
}
