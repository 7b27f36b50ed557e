// What kind of simulated card each device identifier stands for.
#pragma once

#include "SimulatedCard.h"

#include <cstdint>
#include <memory>

namespace keldro::sim {

struct DeviceInfo
{
    CardKind kind = CardKind::Generic;
    int groups = 0; // port groups of a change-of-state card, else 0
};

DeviceInfo LookUpDevice(uint32_t deviceId);

// Builds the card of the kind the device identifier of its setup stands
// for; index is its place in the bank.
std::unique_ptr<SimulatedCard> MakeCard(const CardSetup &setup, int32_t index);

} // namespace keldro::sim
