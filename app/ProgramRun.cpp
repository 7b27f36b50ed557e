#include "ProgramRun.h"

#include "IRQThreadUnit.h"
#include "KELDRO.h"
#include "MainUnit.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>

namespace {

// The workers the application still owns: running, or finished and not yet
// reclaimed (see the Detect handlers).
QList<TIRQThread *> IRQThreads()
{
    return QCoreApplication::instance()->findChildren<TIRQThread *>(Qt::FindDirectChildrenOnly);
}

bool AnyRunning()
{
    const QList<TIRQThread *> workers = IRQThreads();
    return std::any_of(workers.begin(), workers.end(),
                       [](const TIRQThread *worker) { return !worker->isFinished(); });
}

void AbortEveryRequest()
{
    const int32_t count = GetNumCards();
    for (int32_t card = 0; card < count; ++card)
        AbortRequest(card);
}

} // namespace

int RunMainWindow()
{
    int code = 0;
    {
        TMainForm form;
        form.show();
        code = QApplication::exec();
        if (MainForm == &form) // the loop was ended without closing the window
            form.close();
        EndIRQThreads();
    }
    return code;
}

void EndIRQThreads(std::chrono::milliseconds bound)
{
    if (AnyRunning()) {
        const QDeadlineTimer deadline(bound);
        QEventLoop serving;
        QTimer poll;
        poll.setInterval(std::chrono::milliseconds(5));
        QObject::connect(&poll, &QTimer::timeout, &serving, [&] {
            if (!AnyRunning() || deadline.hasExpired())
                serving.quit();
            else
                AbortEveryRequest();
        });
        poll.start();
        // A quit posted to the application ends this loop early too.
        while (AnyRunning() && !deadline.hasExpired())
            serving.exec();
    }
    for (TIRQThread *worker : IRQThreads()) {
        if (worker->isFinished())
            delete worker; // also drops its pending deleteLater
        else
            worker->setParent(nullptr); // blocked in the driver for good
    }
}
