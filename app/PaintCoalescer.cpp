#include "PaintCoalescer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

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
    const qint64 interval = m_interval.count();
    const qint64 since = m_sincePaint.isValid() ? m_sincePaint.elapsed() : interval;
    if (since >= interval) {
        m_sincePaint.start();
        return false;
    }
    m_deferred.start(std::chrono::milliseconds(interval - since));
    return true;
}

void PaintCoalescer::Release()
{
    m_sincePaint.start();
    m_releasing = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(m_window, &request);
    m_releasing = false;
}
