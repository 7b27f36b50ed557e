// A card with no special behaviour: plain registers only.
#pragma once

#include "Card.h"

namespace sim {

class GenericCard : public Card
{
public:
    static constexpr uint32_t kIoSize = 0x20;

    explicit GenericCard(const CardSpec &spec);
};

} // namespace sim
