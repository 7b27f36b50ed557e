// The register panel.
#include "MainUnit.h"

void TMainForm::BindRegisterPanel() {}
