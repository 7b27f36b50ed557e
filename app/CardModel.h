// The card table: one record per card the driver serves, indexed by card index.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

// One change-of-state sample: the input bytes of one port group, exactly as
// the driver writes them, 3 bytes per group back to back.
struct TCOSSample
{
    uint8_t A = 0;
    uint8_t B = 0;
    uint8_t C = 0;
};
static_assert(sizeof(TCOSSample) == 3 && alignof(TCOSSample) == 1,
              "the driver writes samples as packed 3-byte records");

using TCOSData = std::vector<TCOSSample>;

struct TCardData
{
    uint32_t Base = 0;
    uint32_t PPIs = 0; // change-of-state port groups; 0 = not a change-of-state card
    bool IsWDG = false;
    uint32_t IRQCount = 0;
    TCOSData LastCOSData;
    QString Log;
    uint32_t WDGPets = 0;
};

// Built once by the main window's creation and never resized; read and
// written on the window thread only.
extern std::vector<TCardData> CardData;
