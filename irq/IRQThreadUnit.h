// The interrupt worker: one thread per detection request.
#pragma once

#include "CardModel.h"

#include <QThread>
#include <cstdint>

// Blocks in the driver's wait call for one card, hands every interrupt to the
// window thread and waits again, until a wait call fails; then hands over the
// line saying why and ends.
//
// Threads: run() and WaitForNextIRQ run on the worker thread and touch only the
// worker's own fields; SyncIRQ and SyncStopped run on the window thread, which
// the object belongs to, through a blocking queued call, so the worker has at
// most one hand-over outstanding and no wait pending while one runs. The
// creator sets COSPPIs and CardNum before start(); nobody writes them after.
// Nothing refers to a worker once it is started: the window reaches it only
// through the driver (AbortRequest).
class TIRQThread : public QThread
{
    Q_OBJECT

public:
    using QThread::QThread;

    // 0: generic detection; otherwise change-of-state detection on a card
    // with this many port groups, one sample each per interrupt.
    uint32_t COSPPIs = 0;
    int32_t CardNum = 0;

protected:
    void run() override;

private:
    // One wait call; the driver's result unchanged.
    uint32_t WaitForNextIRQ();
    void SyncIRQ();
    void SyncStopped();
    // Runs sync on the window thread and returns once it has run. False when
    // the main window has closed: then sync did not run, and the worker ends
    // without waiting again, so that no hand-over outlives the window.
    bool Synchronize(void (TIRQThread::*sync)());

    TCOSData COSData;       // the driver fills it on each change-of-state interrupt
    uint32_t LastError = 0; // why the last wait call failed
};
