// Paints a window at most once per display frame, and less often where a
// paint is slow.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>

class QWidget;

// Every change to a control makes Qt post the window an update request, and
// each one served repaints the changed controls: 1.5 ms a time, which under an
// interrupt storm would cost more than the refresh itself. This filter lets
// one request through per interval and defers the others to the end of it, so
// the controls still take every change at once and the screen shows the
// latest state within one interval. The interval is at least ten times what
// the last paint took (up to a quarter second), so that painting keeps to a
// tenth of the window thread's time where paints are slow (software rendering
// over a remote display, an emulated machine). Window thread only.
class PaintCoalescer : public QObject
{
    Q_OBJECT

public:
    // Installs itself on window, which owns it.
    explicit PaintCoalescer(QWidget *window,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(16));

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Release();
    qint64 IntervalMs() const;

    QWidget *m_window;
    std::chrono::milliseconds m_interval;
    QElapsedTimer m_sincePaint; // since the last request let through
    qint64 m_paintMs = 0;       // what serving that request took
    QTimer m_deferred;          // runs while a request waits for the interval's end
    bool m_releasing = false;
};
