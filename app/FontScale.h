// Scaling the window's design to the font in use.
//
// The design's places and sizes are drawn for a font 11 pixels high. With
// any other font the whole design grows by one factor, so the arrangement
// stays as drawn, only larger, and every text of the design is shown whole.
#pragma once

#include <QRect>
#include <QSize>

class QScreen;
namespace Ui {
class TMainForm;
}

namespace fontscale {

// Character height of the font the design is drawn for, in pixels.
inline constexpr int DesignFontPixels = 11;

// A place of the design at factor: edges, not sizes, are scaled and
// rounded, so controls that share an edge in the design still share it.
int Edge(int designEdge, double factor);
QRect Scaled(const QRect &design, double factor);

// Scales the designed form, as set up and before anything is shown, to its
// font: every control in the control panel, the panels' places and the
// card list's. Returns the factor: the font's pixel size against the
// design font's, raised until every text of the design fits its control,
// never below 1. Qt's own high-DPI scaling works on device-independent
// pixels, beneath this, so it is not applied twice.
double ScaleToFont(Ui::TMainForm &ui);

// The client size the window opens with: the design's at factor, made
// smaller where it would not fit the screen's available area.
QSize OpeningSize(QSize designClient, double factor, const QScreen *screen);

} // namespace fontscale
