// The watchdog group: interrupt handling, readings, reboot and the timing test.
#include "MainUnit.h"

void TMainForm::BindWatchdog() {}
void TMainForm::WDGPetTimer() {}
