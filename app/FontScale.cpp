#include "FontScale.h"

#include "MainUnitUi.h"

#include <QFontInfo>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <algorithm>
#include <cmath>
#include <vector>

namespace fontscale {

int Edge(int designEdge, double factor)
{
    return static_cast<int>(std::lround(designEdge * factor));
}

QRect Scaled(const QRect &design, double factor)
{
    const int left = Edge(design.left(), factor);
    const int top = Edge(design.top(), factor);
    return {left, top, Edge(design.left() + design.width(), factor) - left,
            Edge(design.top() + design.height(), factor) - top};
}

namespace {

// Each step raises the factor by a quarter pixel of the design font.
constexpr double Step = 0.25 / DesignFontPixels;
// Past this no text is too long to fit; it only bounds the search.
constexpr double LargestFactor = 8.0;

struct Placed
{
    QWidget *control;
    QRect design;
};

QSize TextSize(const QWidget &control, const QString &text)
{
    return control.fontMetrics().size(Qt::TextShowMnemonic, text);
}

bool Holds(const QRect &room, QSize text)
{
    return room.width() >= text.width() && room.height() >= text.height();
}

// Whether the control's text of the design is shown whole at its place r:
// the room the style leaves beside indicators, frames and arrows holds the
// text's advance and height.
bool TextFits(QWidget &control, const QRect &r)
{
    const QStyle &style = *control.style();
    if (auto *button = qobject_cast<QPushButton *>(&control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.rect = QRect(QPoint(), r.size());
        option.text = button->text();
        QRect room = style.subElementRect(QStyle::SE_PushButtonContents, &option, button);
        // The label keeps the button's margin from the frame.
        const int margin = style.pixelMetric(QStyle::PM_ButtonMargin, &option, button);
        room.adjust(0, 0, -margin, 0);
        return Holds(room, TextSize(*button, button->text()));
    }
    if (auto *button = qobject_cast<QAbstractButton *>(&control)) { // radio button, check box
        const bool radio = qobject_cast<QRadioButton *>(button) != nullptr;
        QStyleOptionButton option;
        option.initFrom(button);
        option.rect = QRect(QPoint(), r.size());
        option.text = button->text();
        const QRect room = style.subElementRect(
            radio ? QStyle::SE_RadioButtonContents : QStyle::SE_CheckBoxContents, &option, button);
        return Holds(room, TextSize(*button, button->text()));
    }
    if (auto *label = qobject_cast<QLabel *>(&control))
        return label->text().isEmpty() ||
               Holds(QRect(QPoint(), r.size()), TextSize(*label, label->text()));
    if (auto *combo = qobject_cast<QComboBox *>(&control)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.rect = QRect(QPoint(), r.size());
        const QRect room =
            style.subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        for (int i = 0; i < combo->count(); ++i) {
            if (!Holds(room, TextSize(*combo, combo->itemText(i))))
                return false;
        }
        return true;
    }
    return true; // edit fields hold values typed at run time
}

// The group's title lies within the group and above its first control.
bool TitleFits(QGroupBox &group, const QRect &r, int firstControlTop)
{
    QStyleOptionGroupBox option;
    option.initFrom(&group);
    option.rect = QRect(QPoint(), r.size());
    option.text = group.title();
    option.textAlignment = group.alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect title = group.style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                      QStyle::SC_GroupBoxLabel, &group);
    return option.rect.contains(title) && title.bottom() < firstControlTop &&
           title.width() >= TextSize(group, group.title()).width();
}

bool AllFit(const std::vector<Placed> &groups, const std::vector<std::vector<Placed>> &controls,
            double factor)
{
    for (std::size_t g = 0; g < groups.size(); ++g) {
        int firstTop = Edge(groups[g].design.height(), factor);
        for (const Placed &placed : controls[g]) {
            const QRect r = Scaled(placed.design, factor);
            if (!TextFits(*placed.control, r))
                return false;
            firstTop = std::min(firstTop, r.top());
        }
        auto *group = qobject_cast<QGroupBox *>(groups[g].control);
        if (group && !TitleFits(*group, Scaled(groups[g].design, factor), firstTop))
            return false;
    }
    return true;
}

std::vector<Placed> DirectChildren(QWidget *parent)
{
    std::vector<Placed> placed;
    for (QWidget *child : parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        placed.push_back({child, child->geometry()});
    return placed;
}

} // namespace

double ScaleToFont(Ui::TMainForm &ui)
{
    // The control panel's groups and the controls in them, at their design
    // places: two levels, as drawn.
    std::vector<Placed> groups = DirectChildren(ui.ControlPanel);
    std::vector<std::vector<Placed>> controls;
    controls.reserve(groups.size());
    for (const Placed &group : groups)
        controls.push_back(DirectChildren(group.control));

    const int fontPixels = QFontInfo(ui.ControlPanel->font()).pixelSize();
    double factor = std::max(1.0, static_cast<double>(fontPixels) / DesignFontPixels);
    while (factor < LargestFactor && !AllFit(groups, controls, factor))
        factor += Step;

    for (std::size_t g = 0; g < groups.size(); ++g) {
        groups[g].control->setGeometry(Scaled(groups[g].design, factor));
        for (const Placed &placed : controls[g])
            placed.control->setGeometry(Scaled(placed.design, factor));
    }

    // The panels, as the form's design sets them: the card list's strip at
    // its fixed height with the list at its margins, and the control panel
    // at its fixed width.
    const int strip = Edge(ui.Panel2->maximumHeight(), factor);
    const QMargins margins = ui.Panel2Layout->contentsMargins();
    ui.Panel2->setFixedHeight(strip);
    ui.Panel2Layout->setContentsMargins(Edge(margins.left(), factor), Edge(margins.top(), factor),
                                        0, 0);
    ui.CardCombo->setMinimumHeight(Edge(margins.top() + ui.CardCombo->minimumHeight(), factor) -
                                   Edge(margins.top(), factor));
    ui.ControlPanel->setFixedWidth(Edge(ui.ControlPanel->maximumWidth(), factor));
    return factor;
}

QSize OpeningSize(QSize designClient, double factor, const QScreen *screen)
{
    QSize size(Edge(designClient.width(), factor), Edge(designClient.height(), factor));
    if (screen != nullptr)
        size = size.boundedTo(screen->availableGeometry().size());
    return size;
}

} // namespace fontscale
