// What a card's device identifier tells about it, and the log it starts with.
#pragma once

#include <QString>

#include <cstdint>

struct CardKind
{
    uint32_t PPIs = 0;
    bool IsWDG = false;
    const char *Note = ""; // left at the end of the card's initial log
};

CardKind KindOfDevice(uint32_t deviceId);

// The introduction for a card of that kind: change-of-state before watchdog
// before generic.
QString Introduction(uint32_t PPIs, bool IsWDG);
