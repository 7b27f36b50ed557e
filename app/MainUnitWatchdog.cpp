// The watchdog group: interrupt handling, readings, reboot and the timing test.
#include "Edition.h"
#include "HexText.h"
#include "KELDRO.h"
#include "MainUnit.h"
#include "MainUnitUi.h"

#include <QLocale>
#include <QTimer>

namespace {

// The timing test's programming, as the card's maker gives it: a 2 s
// timeout and a 1 ms reset pulse at the card's 2.08333 MHz counter clock.
constexpr double TimeoutMs = 2000.0;
constexpr double ResetDurationMs = 1.0;
constexpr double ClockMHz = 2.08333;
constexpr int PetInterval = 1000;
constexpr int WaitInterval = 100;
constexpr uint32_t PetsBeforeWaiting = 3;

// General floating format: at most 15 significant digits, no trailing
// zeros, fixed notation for ordinary magnitudes; only the decimal separator
// follows the user's locale.
QString FloatText(double value)
{
    return QString::number(value, 'g', 15).replace(u'.', QLocale().decimalPoint());
}

} // namespace

void TMainForm::BindWatchdog()
{
    Bind(ui->WDGIRQButton, &QPushButton::clicked, &TMainForm::WDGIRQButtonClick);
    Bind(ui->TempButton, &QPushButton::clicked, &TMainForm::TempButtonClick);
    Bind(ui->StatusButton, &QPushButton::clicked, &TMainForm::StatusButtonClick);
    Bind(ui->RebootButton, &QPushButton::clicked, &TMainForm::RebootButtonClick);
    Bind(ui->GoWDGButton, &QPushButton::clicked, &TMainForm::GoWDGButtonClick);
    Bind(ui->CancelWDGButton, &QPushButton::clicked, &TMainForm::CancelWDGButtonClick);
}

void TMainForm::WDGIRQButtonClick()
{
    const int32_t card = SelectedCard();
    uint32_t action = 0;
    if (ui->SoftRestartRadio->isChecked())
        action = 2;
    else if (ui->MostlySoftRestartRadio->isChecked())
        action = 4;
    if (ui->DisableWDGCheck->isChecked())
        action += 1;
    // Returns at once: the handling stays armed in the driver until an
    // abort request ends it.
    WDGHandleIRQ(card, action);
    AddLine(card,
            QStringLiteral("Watchdog IRQ handler started, press \"Abort IRQ Detect\" to cancel."));
}

void TMainForm::TempButtonClick()
{
    ui->TempLabel->setText(FloatText(WDGReadTemp(SelectedCard())));
}

void TMainForm::StatusButtonClick()
{
    ui->StatusLabel->setText(Hex(WDGReadStatus(SelectedCard()), 2));
}

void TMainForm::RebootButtonClick()
{
    const uint32_t result = EmergencyReboot();
    AddLine(SelectedCard(),
            result != 0 ? QStringLiteral("Rebooting...") : QStringLiteral("Reboot failed."));
}

void TMainForm::SetWDGTimeOnTimer(Handler handler)
{
    WDGTimeOnTimer = handler;
    if (WDGTime->isActive())
        WDGTime->start();
}

void TMainForm::GoWDGButtonClick()
{
    const int32_t card = SelectedCard();
    WDGSetTimeout(card, TimeoutMs, ClockMHz);
    WDGSetResetDuration(card, ResetDurationMs, ClockMHz);
    WDGStart(card);
    AddLine(card, QStringLiteral("Watchdog timing started..."));
    CardData[static_cast<std::size_t>(card)].WDGPets = 0;

    // A test already running moves here: every setting below restarts the
    // period, so the first tick comes a full second after this click.
    WDGTimeTag = card;
    SetWDGTimeOnTimer(&TMainForm::WDGPetTimer);
    WDGTime->setInterval(PetInterval);
    WDGTime->start();
}

void TMainForm::CancelWDGButtonClick()
{
    const int32_t card = SelectedCard();
    WDGStop(card);
    WDGTime->stop();
    AddLine(card, QStringLiteral("Watchdog timing cancelled."));
}

void TMainForm::WDGPetTimer()
{
    const int32_t card = WDGTimeTag;
    TCardData &record = CardData[static_cast<std::size_t>(card)];
    if (edition::WatchdogStatusBit(card, record.Base) == 0) {
        AddLine(card, QStringLiteral("Watchdog timed out early!"));
        WDGTime->stop();
        return;
    }
    const uint32_t pets = ++record.WDGPets;
    if (pets <= PetsBeforeWaiting) {
        WDGPet(card);
        AddLine(card, QStringLiteral("Petting watchdog, pet %1 of 3...").arg(pets));
        return;
    }
    AddLine(card, QStringLiteral("Waiting for timeout..."));
    SetWDGTimeOnTimer(&TMainForm::WDGWaitTimer);
    WDGTime->setInterval(WaitInterval);
}

void TMainForm::WDGWaitTimer()
{
    const int32_t card = WDGTimeTag;
    if (edition::WatchdogStatusBit(card, CardData[static_cast<std::size_t>(card)].Base) != 0)
        return;
    AddLine(card, QStringLiteral("Watchdog timed out."));
    WDGTime->stop();
}
