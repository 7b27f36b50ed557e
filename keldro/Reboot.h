// EmergencyReboot when the bank holds real cards.
#pragma once

#include <cstdint>
#include <optional>

namespace keldro {

// With allow_reboot in the bank file: restarts the computer (nothing comes
// back but 0 on failure). Without it, a bank that holds a real card
// refuses with 0 and says why. Nothing for a bank of simulated cards only,
// which keeps the simulated reboot.
std::optional<uint32_t> EmergencyRebootOfBank();

} // namespace keldro
