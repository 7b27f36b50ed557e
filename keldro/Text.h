// Card names: UTF-8 in bank setups, UTF-16 or 8-bit at the KELDRO calls.
#pragma once

#include <string>
#include <string_view>

namespace keldro {

struct Decoded
{
    char32_t codePoint;
    std::size_t length;
};

// One code point from the front of a non-empty string; a malformed sequence
// gives U+FFFD of length 1.
Decoded DecodeOne(std::string_view text);

// Malformed sequences become U+FFFD, one per bad byte.
std::u32string DecodeUtf8(std::string_view utf8);

std::u16string ToUtf16(std::string_view utf8);

// The longest front of text, at most limit code units, that ends between two
// characters: no half of a surrogate pair, no part of a UTF-8 sequence.
std::size_t CharacterCut(std::u16string_view text, std::size_t limit);
std::size_t CharacterCut(std::string_view text, std::size_t limit);

} // namespace keldro
