// A change-of-state digital input card with 1 to 5 port groups.
#pragma once

#include "Card.h"

namespace sim {

// I/O window layout: card-wide registers at 0x00-0x0F, then 8 bytes per
// port group, group g (1-based) at GroupOffset(g). The window is the next
// power of two that holds them all: 0x20 bytes for 1-2 groups, 0x40 for 3-5.
class CosCard : public Card
{
public:
    static constexpr int kMaxGroups = 5;
    static constexpr uint32_t kCardRegistersSize = 0x10;
    static constexpr uint32_t kGroupStride = 0x08;

    CosCard(const CardSpec &spec, int groups);

    int groups() const { return groups_; }

    static uint32_t GroupOffset(int group);
    static uint32_t IoSize(int groups);

private:
    int groups_;
};

} // namespace sim
