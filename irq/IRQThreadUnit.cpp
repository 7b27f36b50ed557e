#include "IRQThreadUnit.h"

#include "HandOverOrder.h"
#include "KELDRO.h"
#include "KeldroError.h"
#include "MainUnit.h"

#include <QString>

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
    // Stays false when the call does not run: the window has closed, or the
    // window thread's events are no longer served.
    bool ran = false;
    // The object lives on the window thread, so the call runs there, between
    // two of its events. MainForm is read there too: the window clears it
    // when it closes and when it is destroyed.
    QMetaObject::invokeMethod(this, handover::Ordered([this, sync, &ran] {
                                  ran = MainForm != nullptr;
                                  if (ran)
                                      (this->*sync)();
                              }),
                              Qt::BlockingQueuedConnection);
    return ran;
}
