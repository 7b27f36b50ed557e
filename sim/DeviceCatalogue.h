// What kind of card each device identifier stands for.
#pragma once

#include "Card.h"

#include <cstdint>
#include <memory>

namespace sim {

struct DeviceInfo
{
    CardKind kind = CardKind::Generic;
    int groups = 0; // port groups of a change-of-state card, else 0
};

DeviceInfo LookUpDevice(uint32_t deviceId);

// Builds the card of the kind the device identifier of its setup stands for.
std::unique_ptr<Card> MakeCard(const CardSetup &setup);

} // namespace sim
