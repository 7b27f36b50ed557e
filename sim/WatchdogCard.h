// A watchdog timer card.
#pragma once

#include "Card.h"

namespace sim {

class WatchdogCard : public Card
{
public:
    static constexpr uint32_t kIoSize = 0x20;

    explicit WatchdogCard(const CardSpec &spec);
};

} // namespace sim
