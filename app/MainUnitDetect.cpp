// Interrupt detection controls and the close sweep.
#include "KELDRO.h"
#include "MainUnit.h"

void TMainForm::BindDetection() {}

void TMainForm::FormCloseQuery(bool &CanClose)
{
    const int32_t count = GetNumCards();
    for (int32_t card = 0; card < count; ++card)
        AbortRequest(card);
    static_cast<void>(CanClose); // the window always closes
}
