// The log pane: shows one card's log with the caret after its last character
// and the end in view.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <optional>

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
    // What decides where the pane's end is on screen: its scroll bars and
    // the room it has.
    struct Scroll
    {
        int value = 0;
        int maximum = 0;
        int horizontal = 0;
        QSize viewport;
        bool operator==(const Scroll &) const = default;
    };

    void Write(const QString &text, bool append);
    // written: the pane's text changed in this refresh.
    void MoveCaretToEnd(bool written);
    Scroll ScrollNow() const;

    QPlainTextEdit *m_pane;
    // The pane's scroll when a refresh last brought the end into view.
    std::optional<Scroll> m_endInView;
    int m_card = -1;        // card whose log the pane shows, -1 for none
    qsizetype m_shown = 0;  // characters of that log the pane shows
    bool m_writing = false; // the pane's changes are ours, not the user's
    bool m_userEdited = false;
};
