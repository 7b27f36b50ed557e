// Checks of a bank file as a whole, once every card is read.
#pragma once

#include "Control.h"

#include <optional>
#include <string>

namespace keldro {

// Two cards on one device of this machine, a card whose base falls in
// another card's I/O range where either is
// served by a device of this machine, and, while the bank names such
// devices, a path to the file that others could change: untrusted says why
// (OpenCheckingPath). Throws KeyFault.
void CheckBank(const BankSetup &bank, const std::optional<std::string> &untrusted);

} // namespace keldro
