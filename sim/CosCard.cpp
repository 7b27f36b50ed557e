/*
 * Computes where port groups lie in a change-of-state card's I/O window and how large that window
 * is.
 */
#include "CosCard.h"

#include <bit>

namespace sim {

CosCard::CosCard(const CardSpec &spec, int groups)
    : Card(spec, CardKind::ChangeOfState, IoSize(groups)), groups_(groups)
{
}

uint32_t CosCard::GroupOffset(int group)
{
    return kCardRegistersSize + kGroupStride * static_cast<uint32_t>(group - 1);
}

uint32_t CosCard::IoSize(int groups)
{
    // The offset one past the last group is the layout's end: 5 groups end at 0x38, rounded up to
    // 0x40.
    return std::bit_ceil(GroupOffset(groups + 1));
}

} // namespace sim
