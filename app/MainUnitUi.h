// The designed form. uic names setupUi's parameter after the window, which
// shadows the global MainForm; the generated code is not ours to rename.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_MainUnit.h"
#pragma GCC diagnostic pop
