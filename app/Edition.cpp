#include "Edition.h"

#include "MainUnit.h"
#include "MainUnitUi.h"

namespace edition {

QString CardName(const KeldroChar *name, qsizetype length)
{
#if defined(KELDRO_BAR_EDITION)
    return QString::fromLocal8Bit(name, length);
#else
    return QString::fromUtf16(name, length);
#endif
}

void AddBarSelector([[maybe_unused]] TMainForm &form, [[maybe_unused]] Ui::TMainForm &ui)
{
#if defined(KELDRO_BAR_EDITION)
    // The selector takes the register group's first row; everything below it
    // in the group, and the groups under the register group, move down a row.
    constexpr int Row = 32;
    ui.RegisterGroup->resize(ui.RegisterGroup->width(), ui.RegisterGroup->height() + Row);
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
    form.BARCombo->addItems({QStringLiteral("Main"), QStringLiteral("Status"),
                             QStringLiteral("Aux")});
    form.BARCombo->setCurrentIndex(-1);
    form.Label3->setBuddy(form.BARCombo);

    QWidget::setTabOrder(ui.CardCombo, form.BARCombo);
    QWidget::setTabOrder(form.BARCombo, ui.OffsetEdit);
#endif
}

} // namespace edition
