/*
 * Holds the code that depends on the edition, chosen by KELDRO_BAR_EDITION at compile time, so
 * that callers are written the same way for both. AddBarSelector builds the selector while the
 * window is constructed, and RegisterBar later turns its selection into the number that
 * ReadRegister and WriteRegister take as bar.
 */
#include "Edition.h"

#include "ErrorReport.h"
#include "MainUnit.h"
#include "MainUnitUi.h"

namespace edition {

// length counts KeldroChar units, without a terminating NUL. The text is copied, so the caller's
// buffer may be reused for the next card.
QString CardName(const KeldroChar *name, qsizetype length)
{
#if defined(KELDRO_BAR_EDITION)
    return QString::fromLocal8Bit(name, length);
#else
    return QString::fromUtf16(name, length);
#endif
}

// Must run after setupUi and before ScaleToFont, which collects the group's children, these two
// included, and scales their design places.
void AddBarSelector([[maybe_unused]] TMainForm &form, [[maybe_unused]] Ui::TMainForm &ui)
{
#if defined(KELDRO_BAR_EDITION)
    // The selector takes the register group's first row; everything below it
    // in the group, and the groups under the register group, move down a row.
    constexpr int Row = 32;
    ui.RegisterGroup->resize(ui.RegisterGroup->width(), ui.RegisterGroup->height() + Row);
    // Runs before the selector exists, or the new label and combo box would be moved too. A
    // control at y 16 goes to 48.
    for (QWidget *control : ui.RegisterGroup->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        control->move(control->x(), control->y() + Row);
    ui.GenGroup->move(ui.GenGroup->x(), ui.GenGroup->y() + Row);
    ui.COSGroup->move(ui.COSGroup->x(), ui.COSGroup->y() + Row);

    form.Label3 = new QLabel(QStringLiteral("&BAR:"), ui.RegisterGroup);
    form.Label3->setObjectName(QStringLiteral("Label3"));
    form.Label3->setGeometry(8, 16, 48, 21);
    form.Label3->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    form.BARCombo = new QComboBox(ui.RegisterGroup);
    form.BARCombo->setObjectName(QStringLiteral("BARCombo"));
    form.BARCombo->setGeometry(64, 16, 96, 21);
    form.BARCombo->addItems(
        {QStringLiteral("Main"), QStringLiteral("Status"), QStringLiteral("Aux")});
    // Adding items to an empty combo box selects the first. This clears it, so SelectedBar reports
    // a missing selection until FormCreate selects item 0.
    form.BARCombo->setCurrentIndex(-1);
    form.BARCombo->setAccessibleName(QStringLiteral("BAR"));
    form.Label3->setBuddy(form.BARCombo);

    QWidget::setTabOrder(ui.CardCombo, form.BARCombo);
    QWidget::setTabOrder(form.BARCombo, ui.OffsetEdit);
#endif
}

// The driver call table: one call per width, chosen by the edition.
#if defined(KELDRO_BAR_EDITION)

uint32_t ReadRegister(int32_t card, uint8_t bar, RegisterWidth width, uint32_t offset)
{
    switch (width) {
    case RegisterWidth::Bits8:
        return InBAR8(card, bar, offset);
    case RegisterWidth::Bits16:
        return InBAR16(card, bar, offset);
    case RegisterWidth::Bits32:
        break;
    }
    // Bits32 leaves the switch to get here, so every path returns a value; a width outside the
    // enumeration would also be read as 32 bits.
    return InBAR32(card, bar, offset);
}

void WriteRegister(int32_t card, uint8_t bar, RegisterWidth width, uint32_t offset, uint32_t value)
{
    switch (width) {
    case RegisterWidth::Bits8:
        OutBAR8(card, bar, offset, value);
        return;
    case RegisterWidth::Bits16:
        OutBAR16(card, bar, offset, value);
        return;
    case RegisterWidth::Bits32:
        break;
    }
    OutBAR32(card, bar, offset, value);
}

#else

uint32_t ReadRegister(int32_t card, uint8_t /*bar*/, RegisterWidth width, uint32_t offset)
{
    switch (width) {
    case RegisterWidth::Bits8:
        return RelInPortB(card, offset);
    case RegisterWidth::Bits16:
        return RelInPort(card, offset);
    case RegisterWidth::Bits32:
        break;
    }
    return RelInPortL(card, offset);
}

void WriteRegister(int32_t card, uint8_t /*bar*/, RegisterWidth width, uint32_t offset,
                   uint32_t value)
{
    switch (width) {
    case RegisterWidth::Bits8:
        RelOutPortB(card, offset, value);
        return;
    case RegisterWidth::Bits16:
        RelOutPort(card, offset, value);
        return;
    case RegisterWidth::Bits32:
        break;
    }
    RelOutPortL(card, offset, value);
}

#endif

// The mask drops the other bits: a register byte of 0x05 gives 1, 0xFE gives 0.
uint32_t WatchdogStatusBit([[maybe_unused]] int32_t card, [[maybe_unused]] uint32_t base)
{
#if defined(KELDRO_BAR_EDITION)
    return RelInPortB(card, 4) & 1u;
#else
    return InPortB(base + 4) & 1u;
#endif
}

} // namespace edition

// Can throw HandlerError in the BAR edition, so call it from a handler started by RunHandler,
// which reports the error.
uint8_t TMainForm::RegisterBar() const
{
#if defined(KELDRO_BAR_EDITION)
    return SelectedBar();
#else
    return 0;
#endif
}

#if defined(KELDRO_BAR_EDITION)
// An item's position is not its BAR number: item 0, "Main", is BAR 2. Reordering the items in
// AddBarSelector means changing these cases too.
uint8_t TMainForm::SelectedBar() const
{
    // Items in the selector's order: "Main", "Status", "Aux".
    switch (BARCombo->currentIndex()) {
    case -1:
        throw HandlerError(QStringLiteral("No BAR selected."));
    case 0:
        return 2;
    case 1:
        return 1;
    case 2:
        return 3;
    default:
        throw HandlerError(QStringLiteral("Invalid BAR \"") + BARCombo->currentText() +
                           QStringLiteral("\" selected."));
    }
}
#endif
