// Checks of a bank file as a whole, once every card is read.
#pragma once

#include "Control.h"

#include <string>

namespace keldro {

// A card whose base falls in another card's I/O range where either is
// served by a device of this machine, and a file or folder that others
// could change while the bank names such devices. Throws KeyFault.
void CheckBank(const BankSetup &bank, const std::string &path);

} // namespace keldro
