// What a screen reader announces for the window's controls.
#pragma once

namespace Ui {
class TMainForm;
}

// Names the controls whose own text does not say what they are (fields,
// lists, panes); buttons, boxes and group boxes are announced by their
// text. Labels that show a value keep the value as their name, so it is
// read out, and get a description saying what the value is. The BAR
// edition names its added controls where it adds them (Edition.cpp).
void NameControls(Ui::TMainForm &ui);
