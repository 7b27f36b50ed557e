// How the commands write numbers, sizes, BARs and interrupts for people.
#pragma once

#include "Inventory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keldrocards {

std::string Hex4(uint32_t value); // "1af4"
std::string Hex6(uint32_t value); // "00ff00"
std::string Size(uint64_t bytes); // "256 B", "4 KiB", "1 MiB", "1536 B"
const char *PinName(uint8_t pin); // "none", "A" to "D"

// "BAR0 memory 1 MiB 64-bit prefetchable, BAR2 I/O 32 B"; "no BARs".
std::string BarsText(const std::vector<Bar> &bars);
// "INTx A, MSI 1, MSI-X none"; "?" for what could not be read.
std::string InterruptsText(const Interrupts &interrupts);

} // namespace keldrocards
