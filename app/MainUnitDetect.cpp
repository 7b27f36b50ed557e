// Interrupt detection: the Detect and Abort buttons, the hand-overs of the
// interrupt workers and the close sweep.
#include "ErrorReport.h"
#include "IRQThreadUnit.h"
#include "KELDRO.h"
#include "MainUnit.h"
#include "MainUnitUi.h"

#include <QCoreApplication>

namespace {

// A worker in the not-running state. The application owns it while it runs
// and reclaims it once it has finished; the program keeps no other record.
TIRQThread *NewIRQThread()
{
    auto *worker = new TIRQThread(QCoreApplication::instance());
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    return worker;
}

void Start(TIRQThread *worker)
{
    worker->start();
    // QThread reports a failed thread creation only by not running.
    if (!worker->isRunning() && !worker->isFinished()) {
        delete worker;
        throw HandlerError(QStringLiteral("Could not start the IRQ detection thread"));
    }
}

} // namespace

void TMainForm::BindDetection()
{
    Bind(ui->GenIRQButton, &QPushButton::clicked, &TMainForm::GenIRQButtonClick);
    Bind(ui->COSIRQButton, &QPushButton::clicked, &TMainForm::COSIRQButtonClick);
    Bind(ui->AbortButton, &QPushButton::clicked, &TMainForm::AbortButtonClick);
}

// The worker starts before its start line is appended; its hand-overs wait
// for this handler to return, so the start line comes first in the log.
void TMainForm::GenIRQButtonClick()
{
    const int32_t card = SelectedCard();
    TIRQThread *worker = NewIRQThread();
    worker->COSPPIs = 0;
    worker->CardNum = card;
    Start(worker);
    AddLine(card, QStringLiteral("Detecting generic IRQs; generate IRQs to see this sample count "
                                 "them. Press \"Abort IRQ Detect\" to cancel when done."));
}

void TMainForm::COSIRQButtonClick()
{
    const int32_t card = SelectedCard();
    TIRQThread *worker = NewIRQThread();
    worker->CardNum = card;
    worker->COSPPIs = CardData[static_cast<std::size_t>(card)].PPIs;
    Start(worker);
    AddLine(card, QStringLiteral("Detecting COS IRQs; change the input data to see the COS data "
                                 "update. Press \"Abort IRQ Detect\" to cancel when done."));
}

void TMainForm::AbortButtonClick()
{
    const int32_t card = SelectedCard();
    if (AbortRequest(card) != 0)
        AddLine(card, QStringLiteral("Aborting IRQ detection..."));
    else
        AddLine(card, QStringLiteral("No IRQ request to abort."));
}

// Runs on the window thread, between two of a worker's hand-overs.
void TMainForm::ReceiveGenIRQ(int32_t CardNum)
{
    ++CardData[static_cast<std::size_t>(CardNum)].IRQCount; // wraps to 0, unchecked
    if (CardNum == SelectedCard())
        CardComboChange();
}

// The record gets its own copy: the driver writes into the worker's buffer
// again at its next interrupt.
void TMainForm::ReceiveCOSData(int32_t CardNum, const TCOSData &COSData)
{
    CardData[static_cast<std::size_t>(CardNum)].LastCOSData = COSData;
    if (CardNum == SelectedCard())
        CardComboChange();
}

// Aborts every card's pending request; the window always closes and does not
// wait for the workers (the program's end does, see ProgramRun).
void TMainForm::FormCloseQuery(bool &CanClose)
{
    const int32_t count = GetNumCards();
    for (int32_t card = 0; card < count; ++card)
        AbortRequest(card);
    static_cast<void>(CanClose); // the window always closes
}
