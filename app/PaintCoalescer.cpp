#include "PaintCoalescer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <algorithm>

PaintCoalescer::PaintCoalescer(QWidget *window, std::chrono::milliseconds interval)
    : QObject(window), m_window(window), m_interval(interval)
{
    m_deferred.setSingleShot(true);
    m_deferred.setTimerType(Qt::PreciseTimer);
    connect(&m_deferred, &QTimer::timeout, this, &PaintCoalescer::Release);
    window->installEventFilter(this);
}

bool PaintCoalescer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window || event->type() != QEvent::UpdateRequest)
        return false;
    if (m_releasing)
        return false;
    // Qt posts no further request until one is served, so a swallowed request
    // must be served later: Release does it.
    if (m_deferred.isActive())
        return true;
    const qint64 interval = IntervalMs();
    const qint64 since = m_sincePaint.isValid() ? m_sincePaint.elapsed() : interval;
    if (since < interval) {
        m_deferred.start(std::chrono::milliseconds(interval - since));
        return true;
    }
    // Served here rather than let through, so that the paint is timed.
    Release();
    return true;
}

qint64 PaintCoalescer::IntervalMs() const
{
    constexpr qint64 PaintShare = 10; // at most one tenth of the time painting
    // However slow the paints, the screen still changes four times a second;
    // one slow paint (a long log shown) holds back only the next one.
    constexpr qint64 LongestMs = 250;
    return std::clamp<qint64>(PaintShare * m_paintMs, m_interval.count(),
                              std::max<qint64>(LongestMs, m_interval.count()));
}

void PaintCoalescer::Release()
{
    m_sincePaint.start();
    m_releasing = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_releasing = false;
    m_paintMs = m_sincePaint.elapsed();
}
