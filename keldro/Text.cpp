/*
 * Decodes UTF-8 one code point at a time, re-encodes it as UTF-16, and finds where a text can be
 * cut without splitting a character. DecodeUtf8 drops from the front the length DecodeOne reports,
 * and ToUtf16 works on its result. Malformed input is no error: it becomes U+FFFD and decoding
 * goes on one byte later. CharacterCut looks at the raw units near the limit and decodes nothing.
 */
#include "Text.h"

#include <cstdint>

namespace keldro {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

} // namespace

// The caller must rule out empty text, since the first byte is read unchecked. The length is at
// least 1 even on failure, which is what makes DecodeUtf8's loop end.
Decoded DecodeOne(std::string_view text)
{
    const auto lead = static_cast<uint8_t>(text[0]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // Lead byte pattern, its payload bits, sequence length, smallest value.
    struct Form
    {
        uint8_t mask, pattern, payload;
        std::size_t length;
        char32_t minimum;
    };
    static constexpr Form kForms[] = {
        {0xE0, 0xC0, 0x1F, 2, 0x80},
        {0xF0, 0xE0, 0x0F, 3, 0x800},
        {0xF8, 0xF0, 0x07, 4, 0x10000},
    };
    const Form *form = nullptr;
    for (const Form &candidate : kForms) {
        if ((lead & candidate.mask) == candidate.pattern) {
            form = &candidate;
        }
    }
    // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above fits no form.
    if (form == nullptr) {
        return {kReplacement, 1};
    }
    const std::size_t length = form->length;
    const char32_t minimum = form->minimum;
    char32_t codePoint = lead & form->payload;
    if (text.size() < length) {
        return {kReplacement, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return {kReplacement, 1};
        }
        // E2 82 AC: the lead leaves 0x2, then 0x82, then 0x20AC, the euro sign.
        codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past Unicode are not characters.
    if (codePoint < minimum || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {kReplacement, 1};
    }
    return {codePoint, length};
}

namespace {

bool IsContinuation(char byte)
{
    return (static_cast<uint8_t>(byte) & 0xC0) == 0x80;
}

// The bytes a sequence takes by its lead byte; 1 for anything else.
std::size_t SequenceLength(char lead)
{
    const auto byte = static_cast<uint8_t>(lead);
    if ((byte & 0xE0) == 0xC0) {
        return 2;
    }
    if ((byte & 0xF0) == 0xE0) {
        return 3;
    }
    if ((byte & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

} // namespace

std::u32string DecodeUtf8(std::string_view utf8)
{
    std::u32string out;
    while (!utf8.empty()) {
        const Decoded one = DecodeOne(utf8);
        out += one.codePoint;
        utf8.remove_prefix(one.length);
    }
    return out;
}

std::u16string ToUtf16(std::string_view utf8)
{
    std::u16string out;
    for (const char32_t c : DecodeUtf8(utf8)) {
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // U+1F600 leaves 0xF600: the high half is 0xD800 + 0x3D = 0xD83D, the low half 0xDC00
            // + 0x200 = 0xDE00.
            const char32_t v = c - 0x10000;
            out += static_cast<char16_t>(0xD800 + (v >> 10));
            out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        }
    }
    return out;
}

std::size_t CharacterCut(std::u16string_view text, std::size_t limit)
{
    if (limit >= text.size()) {
        return text.size();
    }
    // A high surrogate as the last unit kept would lose its partner, so it is left out too. At
    // limit 0 there is no unit before the cut to look at.
    const char16_t last = limit > 0 ? text[limit - 1] : u'\0';
    return last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit;
}

std::size_t CharacterCut(std::string_view text, std::size_t limit)
{
    if (limit >= text.size()) {
        return text.size();
    }
    // Back from the first byte left out to the lead of its sequence, if the
    // sequence began before the cut. Malformed runs are cut where they fall.
    std::size_t start = limit;
    // Three steps suffice, as a sequence has at most three continuation bytes. For 61 E2 82 AC and
    // limit 3, start goes from 3 to 1; 1 + 3 is past 3, so the cut falls at 1.
    while (start > 0 && limit - start < 3 && IsContinuation(text[start])) {
        --start;
    }
    if (start < limit && !IsContinuation(text[start]) &&
        start + SequenceLength(text[start]) > limit) {
        return start;
    }
    return limit;
}

} // namespace keldro
