/*
 * Attaches fixed screen-reader texts to controls that setupUi has already created, so it must run
 * after setupUi; it keeps no state.
 */
#include "AccessibleNames.h"

#include "MainUnitUi.h"

void NameControls(Ui::TMainForm &ui)
{
    ui.Panel2->setAccessibleName(QStringLiteral("Card selection"));
    ui.CardCombo->setAccessibleName(QStringLiteral("Card"));
    ui.ControlPanel->setAccessibleName(QStringLiteral("Card controls"));
    ui.LogMemo->setAccessibleName(QStringLiteral("Card log"));
    ui.OffsetEdit->setAccessibleName(QStringLiteral("Register offset (hex)"));
    ui.DataEdit->setAccessibleName(QStringLiteral("Register data (hex)"));

    ui.GenIRQLabel->setAccessibleDescription(QStringLiteral("Generic interrupts detected"));
    // CardComboChange fills this label with one triple per port group, each byte as two digits,
    // such as "0A FF 00".
    ui.COSDataLabel->setAccessibleDescription(
        QStringLiteral("Latest change-of-state inputs: ports A, B and C of each group (hex)"));
    ui.TempLabel->setAccessibleDescription(QStringLiteral("Temperature read"));
    ui.StatusLabel->setAccessibleDescription(QStringLiteral("Status read (hex)"));
}
