// GetNumCards and QueryCardInfo: which cards the bank holds.
#include "Exports.h"
#include "Text.h"

#include <algorithm>
#include <optional>
#include <string>

using namespace keldro;

namespace {

// The name as the edition's library hands it out.
std::basic_string<KeldroChar> EncodeName(const std::string &utf8)
{
#if defined(KELDRO_BAR_EDITION)
    // The system's 8-bit character set: UTF-8 on the Linux systems we serve.
    return utf8;
#else
    return ToUtf16(utf8);
#endif
}

// Copies as much of the name as the capacity allows without cutting a
// character, and a terminator whenever there is room for one: never past
// the capacity. Answers the size of the name as copied, its length plus one;
// with no buffer, the whole name's.
uint32_t CopyName(const std::basic_string<KeldroChar> &text, KeldroChar *buffer, uint32_t capacity)
{
    if (buffer == nullptr) {
        return static_cast<uint32_t>(text.size() + 1);
    }
    if (capacity == 0) {
        return 1;
    }
    const std::size_t count = CharacterCut(text, capacity - 1);
    std::copy_n(text.begin(), count, buffer);
    buffer[count] = KeldroChar{};
    return static_cast<uint32_t>(count + 1);
}

} // namespace

extern "C" {

int32_t KELDRO_CALL GetNumCards(void)
{
    Log("GetNumCards");
    return Bank::Instance().Lock().ReportedCardCount();
}

uint32_t KELDRO_CALL QueryCardInfo(int32_t card, uint32_t *deviceId, uint32_t *base,
                                   uint32_t *nameSize, KeldroChar *name)
{
    Log("QueryCardInfo", card);
    auto bank = Bank::Instance().Lock();
    Card *found = bank.CardAt(card);
    // A failing query writes nothing, as the vendor's driver does.
    if (found == nullptr || found->faults().queryFails) {
        return 0;
    }
    const std::optional<CardInfo> info = found->Query();
    if (!info) {
        return 0;
    }
    if (deviceId != nullptr) {
        *deviceId = info->deviceId;
    }
    if (base != nullptr) {
        *base = info->base;
    }
    if (nameSize != nullptr) {
        const uint32_t copied = CopyName(EncodeName(info->name), name, *nameSize);
        *nameSize = found->faults().reportedNameSize.value_or(copied);
    }
    return 1;
}

} // extern "C"
