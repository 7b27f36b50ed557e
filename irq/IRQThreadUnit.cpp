#include "IRQThreadUnit.h"

#include "KELDRO.h"
#include "KeldroError.h"
#include "MainUnit.h"

#include <QString>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

QString EndLine(uint32_t error)
{
    if (error == keldro::ErrorAborted)
        return QStringLiteral("IRQ request aborted.");
    if (error == keldro::ErrorBusy)
        return QStringLiteral(
            "Error: this card already has a pending IRQ request. IRQ request aborted.");
    return QStringLiteral("Some error occurred in the driver. IRQ request aborted.");
}

// The blocking queued call orders the worker's writes before the window
// thread's reads and those back before the worker goes on. Qt does that with
// its own futex code, which ThreadSanitizer cannot see unless Qt itself is
// built for it; these two calls tell it about the order, and do nothing in
// other builds.
void Publish([[maybe_unused]] const TIRQThread *worker)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<TIRQThread *>(worker));
#endif
}

void Observe([[maybe_unused]] const TIRQThread *worker)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<TIRQThread *>(worker));
#endif
}

} // namespace

void TIRQThread::run()
{
    COSData.assign(COSPPIs, TCOSSample{});
    while (WaitForNextIRQ() != 0) {
        if (!Synchronize(&TIRQThread::SyncIRQ))
            return;
    }
    LastError = keldro::LastError(); // before any other call can overwrite it
    Synchronize(&TIRQThread::SyncStopped);
}

uint32_t TIRQThread::WaitForNextIRQ()
{
    if (COSPPIs != 0)
        return COSWaitForIRQ(CardNum, COSPPIs, COSData.data());
    return WaitForIRQ(CardNum);
}

void TIRQThread::SyncIRQ()
{
    if (COSPPIs != 0)
        MainForm->ReceiveCOSData(CardNum, COSData);
    else
        MainForm->ReceiveGenIRQ(CardNum);
}

void TIRQThread::SyncStopped()
{
    MainForm->AddLine(CardNum, EndLine(LastError));
}

bool TIRQThread::Synchronize(void (TIRQThread::*sync)())
{
    bool ran = false;
    Publish(this);
    // The object lives on the window thread, so the call runs there, between
    // two of its events. MainForm is read there too: the window clears it
    // when it closes and when it is destroyed.
    QMetaObject::invokeMethod(
        this,
        [this, sync] {
            Observe(this);
            const bool open = MainForm != nullptr;
            if (open)
                (this->*sync)();
            Publish(this);
            return open;
        },
        Qt::BlockingQueuedConnection, &ran);
    Observe(this);
    return ran;
}
